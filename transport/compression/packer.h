// The compressor component: packs a whole stream or file into the container below and restores
// it, with the Fast block code or the Good code, and advises which of the two suits an input.
//
// Container (integers little-endian):
//   0  4  magic "WRZL" (Fast) or "!HZL" (Good)
//   4  4  size of the coded input, signed 32-bit
//   8  -  Fast: blocks of a 16-bit length L and L bytes, each but the last coding 32768 bytes;
//         Good: one bit stream of the whole input.
//
// Threads: none. Every operation runs in the calling thread; it processes the thread's pending
// messages once at its start and, under brInterval, every IntervalRespondEvent ms, so a handler
// run then must not use the same component again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/compression/fast_codec.h"
#include "transport/compression/good_codec.h"
#include "transport/compression/streams.h"
#include "transport/exception.h"

namespace transport {

class EPackerException : public Exception {
 public:
  using Exception::Exception;
};

enum class TCompressMode { Good, Fast, Auto };
enum class TBlockRespondEvent { brYes, brInterval };

struct PackedContainer {
  static constexpr char kMagicFast[4] = {'W', 'R', 'Z', 'L'};
  static constexpr char kMagicGood[4] = {'!', 'H', 'Z', 'L'};
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::int64_t kMaxSize = 2147483647;
};

class TPacker {
 public:
  TPacker();
  ~TPacker();
  TPacker(const TPacker&) = delete;
  TPacker& operator=(const TPacker&) = delete;

  // Compresses the whole input; returns the bytes written, the 8-byte header included.
  [[nodiscard]] std::int64_t Compress();
  // Restores a container; returns the bytes written (the uncompressed size).
  [[nodiscard]] std::int64_t Decompress();
  // Samples the input and recommends Good or Fast; a small input also sets CompressMode to Good.
  [[nodiscard]] TCompressMode Advise();
  // After the component is read from a form: the caption is emptied.
  void Loaded();

  // Stream mode (true): InputStream to OutputStream. File mode (false): InputFile to OutputFile.
  bool UseStream() const { return use_stream_; }
  void SetUseStream(bool on) { use_stream_ = on; }
  const std::string& InputFile() const { return input_file_; }
  void SetInputFile(std::string path) { input_file_ = std::move(path); }
  const std::string& OutputFile() const { return output_file_; }
  void SetOutputFile(std::string path) { output_file_ = std::move(path); }
  TCompressMode CompressMode() const { return compress_mode_; }
  void SetCompressMode(TCompressMode mode) { compress_mode_ = mode; }
  // Percent: Advise recommends Fast when the sampled Fast output is below this share.
  int Threshold() const { return threshold_; }
  void SetThreshold(int percent) { threshold_ = percent; }
  TBlockRespondEvent BlockRespondEvent() const { return block_respond_event_; }
  void SetBlockRespondEvent(TBlockRespondEvent e) { block_respond_event_ = e; }
  std::uint32_t IntervalRespondEvent() const { return interval_respond_event_; }
  void SetIntervalRespondEvent(std::uint32_t ms) { interval_respond_event_ = ms; }
  // The streams of stream mode, owned by the caller; the component neither rewinds nor frees them.
  TStream* InputStream() const { return input_stream_; }
  void SetInputStream(TStream* s) { input_stream_ = s; }
  TStream* OutputStream() const { return output_stream_; }
  void SetOutputStream(TStream* s) { output_stream_ = s; }

  // The panel's progress and result display.
  bool Visible() const { return visible_; }
  void SetVisible(bool on) { visible_ = on; }
  const std::string& Caption() const { return caption_; }

 private:
  struct Run;  // the state of one operation: buffers, open files, counts

  void OpenStreams(Run& run);
  void OpenFiles(Run& run);
  void CompressFast(Run& run);
  void CompressGood(Run& run);
  void DecompressFast(Run& run);
  void DecompressGood(Run& run);
  TGoodBlockCallback GoodReader(Run& run);
  TGoodBlockCallback GoodWriter(Run& run);
  void GoodGetBlock(Run& run, std::uint8_t* buffer, std::uint16_t count, std::uint16_t& moved);
  void GoodPutBlock(Run& run, const std::uint8_t* buffer, std::uint16_t count);
  void CheckRead(Run& run, void* buffer, std::int64_t count);
  void CheckWrite(Run& run, const void* buffer, std::int64_t count);
  [[noreturn]] void RaiseReadError(const char* suffix) const;
  [[noreturn]] void RaiseWriteError() const;
  std::int64_t InputSize(const char* stream_text, const std::string& file_text) const;
  void ShowProgress(Run& run, const char* prefix);
  void RespondEvent(Run& run);
  void SetCaption(std::string text) { caption_ = std::move(text); }

  bool use_stream_ = false;
  std::string input_file_;
  std::string output_file_;
  TCompressMode compress_mode_ = TCompressMode::Good;
  int threshold_ = 40;
  TBlockRespondEvent block_respond_event_ = TBlockRespondEvent::brYes;
  std::uint32_t interval_respond_event_ = 1000;
  TStream* input_stream_ = nullptr;
  TStream* output_stream_ = nullptr;
  bool visible_ = true;
  std::string caption_;
  std::uint32_t progress_stamp_ = 0;  // tick of the last progress caption
  std::uint32_t respond_stamp_ = 0;   // tick of the last message processing

  std::unique_ptr<TGoodCodec> good_codec_;
  std::unique_ptr<TFastCodec> fast_codec_;
};

// Stream use as the monitor does it, one component per payload: compresses bytes into a
// container with mode, or restores the bytes of a container. Raise as Compress and Decompress.
[[nodiscard]] std::string PackBytes(const std::string& bytes, TCompressMode mode);
[[nodiscard]] std::string UnpackBytes(const std::string& container);

// A byte count for the captions: "1.5 KB", "12.0 MB", "512 bytes".
std::string SizeToText(std::int64_t count);
// One decimal, a point as separator, to the nearest tenth: "0.5", "12.0".
std::string FloatToStr1Dec(double value);

}  // namespace transport
