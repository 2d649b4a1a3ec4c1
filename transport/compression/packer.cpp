// Sections: texts; helpers; the component; Compress and its writers; Decompress and its readers;
// Advise; progress and message processing; SizeToText.
#include "transport/compression/packer.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/core/clock.h"
#include "platform/core/loop.h"

namespace transport {

namespace {

// ---- texts ----
constexpr char kNoMemory[] =
    "Compactador descompressão : Falha ao obter memória para buffers de I/O !";
constexpr char kCompressSizeStream[] =
    "Compactador compressão : Falha ao obter o tamanho do stream de entrada !";
constexpr char kCompressSizeFile[] = "Compactador compressão : Falha ao obter o tamanho de : ";
constexpr char kInitInputStream[] =
    "Compactador descompressão : Falha ao inicializar o stream de entrada !";
constexpr char kInitOutputStream[] =
    "Compactador descompressão : Falha ao inicializar o stream de saída !";
constexpr char kOpenInputFile[] =
    "Compactador descompressão : Falha ao abrir arquivo de entrada : ";
constexpr char kOpenOutputFile[] = "Compactador descompressão : Falha ao abrir arquivo de saída : ";
constexpr char kWriteStream[] = "(cmp/dsc) : Erro gravando stream saída !";
constexpr char kWriteFile[] = "(cmp/dsc) : Erro gravando arquivo de saída (ver.disco!): ";
constexpr char kReadStream[] = "(cmp/dsc) : Erro lendo stream de entrada !";
constexpr char kReadFile[] = "(cmp/dsc) : Erro lendo arquivo de entrada: ";
constexpr char kHeaderStream[] =
    "Compactador descompressão : Stream de entrada não contém header válido !";
constexpr char kHeaderFile[] = " : Compactador decompressão : Este arquivo não tem header válido !";
constexpr char kFastSize[] =
    "Compactador (decompressão Rápida) : Tamanhos original and comprimido não conferem !";
constexpr char kGoodSize[] =
    "Compactador (decompressão Boa) : Tamanhos original e comprimido não conferem !";
constexpr char kAdviseNoMemory[] = "Compactador advise : Erro obtendo buffers de I/O";
constexpr char kAdviseSizeStream[] =
    "Compactador advise : Não pôde obter tamanho do stream de entrada !";
constexpr char kAdviseSizeFile[] = "Compactador advise : Não pôde obter o tamanho de : ";
constexpr char kAdviseInitStream[] =
    "Compactador edvise : Não pôde inicializar o stream de entrada!";
constexpr char kAdviseOpenFile[] = "Compactador advise : Não abriu arquivo de entrada : ";
constexpr char kAdviseReadStream[] = "Compactador advise : Erro de leitura no stream de entrada !";
constexpr char kAdviseReadFile[] = "Compactador advise : Erro de leitura no arquivo de entrada : ";

constexpr char kCaptionAdviseStream[] = "Obtendo melhor modo de compressão para stream de entrada";
constexpr char kCaptionAdviseFile[] = "Obtendo melhor modo de compressão para : ";
constexpr char kCaptionSmall[] = "Compactador recomenda método Bom :  arquivo pequeno !!";
constexpr char kCaptionFast[] = "Compactador recomenda método Rápido : ";
constexpr char kCaptionGood[] = "Compactador recomenda método Bom : ";
constexpr char kCaptionCompressedStream[] =
    "Compactador : Stream de entrada comprimido com sucesso a ";
constexpr char kCaptionCompressedFile[] = " : Compactador : Comprimido com sucesso a ";
constexpr char kCaptionDecompressedStream[] =
    "Compactador : Stream de entrada comprimido com sucess a ";
constexpr char kCaptionDecompressedFile[] = " : Compactador : Descompressão com sucesso a ";

// ShowProgress starts each progress caption with one of these: the Fast paths pass the first, the
// Good paths and RespondEvent the second.
constexpr char kPrefixFast[] = "(*) ";
constexpr char kPrefixGood[] = "(+) ";

// ---- helpers ----
constexpr std::size_t kBlock = TFastCodec::kBlockSize;
// Each buffer holds one block plus TFastCodec::kSpare bytes; the Good paths fill and drain only
// the first kBlock.
constexpr std::size_t kBufferSize = kBlock + TFastCodec::kSpare;
// Below three blocks Advise does not sample.
constexpr std::int64_t kAdviseMinimum = 3 * static_cast<std::int64_t>(kBlock);

// Ticks are unsigned and compared by subtraction; ShowProgress and RespondEvent restart their
// stamp when the count goes backwards.
std::uint32_t Tick() { return platform::CurrentClock().TickCount(); }

// Little-endian: 0x01020304 is stored as 04 03 02 01.
void PutLe32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Read back as signed, so a stored value of 0x80000000 or more comes out negative.
std::int32_t GetLe32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{at[i]} << (8 * i);
  return static_cast<std::int32_t>(v);
}

// True only when both paths exist and name the same device and inode, so another spelling or a
// hard link of the input is caught; a missing output file gives false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// The state of one operation; everything it holds is released when the operation returns.
struct TPacker::Run {
  std::vector<std::uint8_t> in_buf;
  std::vector<std::uint8_t> out_buf;
  // Not owned: they point at the caller's streams or at in_file and out_file.
  TStream* in = nullptr;
  TStream* out = nullptr;
  std::unique_ptr<TFileStream> in_file;
  std::unique_ptr<TReplacingFileStream> out_file;
  // Makes GoodGetBlock read exactly the size the header announced rather than whole blocks.
  bool compressing = false;
  // Both counters include header bytes: Compress starts bytes_written at 8, and the decoders count
  // the 4 magic and 4 size bytes in bytes_read.
  std::int64_t bytes_read = 0;
  std::int64_t bytes_written = 0;
  // Compressing, the size the header announces; decompressing, the whole input, used only for
  // progress.
  std::int64_t input_size = 0;
  std::size_t in_pos = 0;    // Good method: next byte of in_buf
  std::size_t in_fill = 0;   // Good method: bytes in in_buf
  std::size_t out_fill = 0;  // Good method: bytes in out_buf

  // Reports allocation failure as false so each caller throws its own message.
  bool Allocate() {
    try {
      in_buf.resize(kBufferSize);
      out_buf.resize(kBufferSize);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};

// ---- the component ----

TPacker::TPacker() : good_codec_(std::make_unique<TGoodCodec>()) {
  fast_codec_ = std::make_unique<TFastCodec>();
}

TPacker::~TPacker() = default;

void TPacker::Loaded() { caption_.clear(); }

// suffix names the method, " (*)" for Fast and " (+)" for Good, or is empty for header reads.
[[noreturn]] void TPacker::RaiseReadError(const char* suffix) const {
  if (use_stream_) throw EPackerException(std::string(kReadStream) + suffix);
  throw EPackerException(kReadFile + input_file_ + suffix);
}

[[noreturn]] void TPacker::RaiseWriteError() const {
  if (use_stream_) throw EPackerException(kWriteStream);
  throw EPackerException(kWriteFile + output_file_);
}

void TPacker::CheckRead(Run& run, void* buffer, std::int64_t count) {
  // A short read counts as an error, so this suits only fields that must be present in full.
  if (run.in->Read(buffer, count) != count) RaiseReadError("");
}

void TPacker::CheckWrite(Run& run, const void* buffer, std::int64_t count) {
  // The empty block ending a Fast container decodes to zero bytes and reaches here, so empty
  // writes are skipped.
  if (count == 0) return;
  if (run.out->Write(buffer, count) != count) RaiseWriteError();
}

void TPacker::OpenStreams(Run& run) {
  // A negative position is taken as a stream that cannot be used.
  if (input_stream_ == nullptr || input_stream_->Position() < 0) {
    throw EPackerException(kInitInputStream);
  }
  if (output_stream_ == nullptr || output_stream_->Position() < 0) {
    throw EPackerException(kInitOutputStream);
  }
  run.in = input_stream_;
  run.out = output_stream_;
}

void TPacker::OpenFiles(Run& run) {
  platform::Status status;
  // The input is opened first, so a missing input fails before any output is created.
  run.in_file = TFileStream::Open(input_file_, TFileStream::Mode::kRead, status);
  if (!run.in_file) throw EPackerException(kOpenInputFile + input_file_);
  // Writing over the input would destroy it before it is read.
  if (output_file_.empty() || SameFile(input_file_, output_file_)) {
    throw EPackerException(kOpenOutputFile + output_file_);
  }
  run.out_file = TReplacingFileStream::Create(output_file_, status);
  if (!run.out_file) throw EPackerException(kOpenOutputFile + output_file_);
  run.in = run.in_file.get();
  run.out = run.out_file.get();
}

// ---- Compress ----

std::int64_t TPacker::Compress() {
  platform::ProcessMessages();
  // Advise reads the input and puts a stream back where it was, so it runs before this operation
  // sets up its own buffers and streams.
  const TCompressMode method = compress_mode_ == TCompressMode::Auto ? Advise() : compress_mode_;
  Run run;
  run.compressing = true;
  if (!run.Allocate()) throw EPackerException(kNoMemory);
  run.input_size = InputSize(kCompressSizeStream, kCompressSizeFile + input_file_);
  if (use_stream_) {
    OpenStreams(run);
  } else {
    OpenFiles(run);
  }

  // A failure from here on leaves no output file: the temporary file is dropped with run.
  std::uint8_t header[PackedContainer::kHeaderSize];
  std::memcpy(
      header,
      method == TCompressMode::Fast ? PackedContainer::kMagicFast : PackedContainer::kMagicGood, 4);
  CheckWrite(run, header, 4);
  run.bytes_written = 4;
  run.bytes_read = 0;
  PutLe32(header + 4, static_cast<std::uint32_t>(run.input_size));
  CheckWrite(run, header + 4, 4);
  run.bytes_written += 4;
  // Reset so the first RespondEvent waits a full interval from here.
  respond_stamp_ = Tick();
  switch (method) {
    case TCompressMode::Fast:
      CompressFast(run);
      break;
    case TCompressMode::Good:
    // method is never Auto here, since Advise returns only Fast or Good; the case completes the
    // switch.
    case TCompressMode::Auto:
      CompressGood(run);
      break;
  }
  if (run.out_file && !run.out_file->Commit().ok()) RaiseWriteError();

  // 600 bytes written for 1000 read shows 60%; bytes_read > 0 avoids dividing by zero on empty
  // input.
  if (visible_ && run.bytes_read > 0) {
    const std::string p = std::to_string(run.bytes_written * 100 / run.bytes_read) + "%";
    SetCaption(use_stream_ ? kCaptionCompressedStream + p
                           : input_file_ + kCaptionCompressedFile + p);
  }
  return run.bytes_written;
}

// Each block is a 2-byte little-endian length and the codec's output. The loop goes on after every
// full block, so an input that is a whole number of blocks, empty included, ends with a block read
// from zero bytes; DecompressFast stops at the first block decoding to fewer than kBlock bytes.
void TPacker::CompressFast(Run& run) {
  std::int64_t n = 0;
  do {
    // Never more than the header announced, so the container stays true to itself.
    const auto want = std::min<std::int64_t>(kBlock, run.input_size - run.bytes_read);
    n = run.in->Read(run.in_buf.data(), want);
    if (n != want) RaiseReadError(" (*)");
    run.bytes_read += n;
    const std::uint16_t length = fast_codec_->CompressBlock(run.in_buf.data(), run.out_buf.data(),
                                                            static_cast<std::uint16_t>(n));
    const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(length),
                                    static_cast<std::uint8_t>(length >> 8)};
    CheckWrite(run, prefix, 2);
    CheckWrite(run, run.out_buf.data(), length);
    run.bytes_written += 2 + length;
    ShowProgress(run, kPrefixFast);
    RespondEvent(run);
  } while (n == static_cast<std::int64_t>(kBlock));
}

void TPacker::CompressGood(Run& run) {
  // Both callbacks hold run by reference and are used only while this call runs.
  const TGoodBlockCallback get = GoodReader(run);
  const TGoodBlockCallback put = GoodWriter(run);
  std::int64_t count = 0;
  (void)good_codec_->Encode(count, get, put);
  // A zero count flushes the bytes still buffered.
  GoodPutBlock(run, nullptr, 0);
  // The input ended before the size the header announced.
  if (run.bytes_read != run.input_size) RaiseReadError(" (+)");
}

// The coder moves one byte per call: that byte is served from or into the buffer at once, and
// only a buffer that needs refilling or writing out takes the full path.
TGoodBlockCallback TPacker::GoodReader(Run& run) {
  return [this, &run](std::uint8_t* buffer, std::uint16_t count, std::uint16_t& moved) {
    if (count == 1 && run.in_pos < run.in_fill) {
      *buffer = run.in_buf[run.in_pos++];
      moved = 1;
      return;
    }
    GoodGetBlock(run, buffer, count, moved);
  };
}

TGoodBlockCallback TPacker::GoodWriter(Run& run) {
  return [this, &run](std::uint8_t* buffer, std::uint16_t count, std::uint16_t& moved) {
    // A failed write throws instead of reporting a short count, so the full count is always
    // reported.
    moved = count;
    // The short path needs brYes and room in the buffer; otherwise GoodPutBlock writes a full
    // buffer out and calls RespondEvent, so with brInterval every output byte passes the interval
    // check.
    if (count == 1 && run.out_fill < kBlock && block_respond_event_ == TBlockRespondEvent::brYes) {
      run.out_buf[run.out_fill++] = *buffer;
      return;
    }
    GoodPutBlock(run, buffer, count);
  };
}

// Copies count bytes into buffer, refilling in_buf as it empties; moved ending below count tells
// the coder the input has ended.
void TPacker::GoodGetBlock(Run& run, std::uint8_t* buffer, std::uint16_t count,
                           std::uint16_t& moved) {
  moved = 0;
  while (moved < count) {
    if (run.in_pos == run.in_fill) {
      // Compressing, it asks for what is left of the announced size, at most kBlock, so with 100
      // bytes left it asks for 100; decompressing, it asks for kBlock and takes a short read as it
      // comes.
      const std::int64_t want =
          run.compressing ? std::min<std::int64_t>(kBlock, run.input_size - run.bytes_read)
                          : static_cast<std::int64_t>(kBlock);
      // The announced size is fully read: report the end without touching the input.
      if (want == 0) return;
      const std::int64_t n = run.in->Read(run.in_buf.data(), want);
      // A negative count fails either way; compressing, any short read also fails, since the
      // header already promised the size.
      if (n < 0 || (run.compressing && n != want)) RaiseReadError(" (+)");
      run.bytes_read += n;
      run.in_pos = 0;
      run.in_fill = static_cast<std::size_t>(n);
      ShowProgress(run, kPrefixGood);
      if (n == 0) return;
    }
    const std::size_t n = std::min<std::size_t>(count - moved, run.in_fill - run.in_pos);
    std::memcpy(buffer + moved, run.in_buf.data() + run.in_pos, n);
    run.in_pos += n;
    moved = static_cast<std::uint16_t>(moved + n);
  }
}

// count 0 means flush what is buffered. Otherwise the bytes are appended, writing the buffer out
// only when it is full and more must go in, so a full buffer can wait for the next call or the
// final flush.
void TPacker::GoodPutBlock(Run& run, const std::uint8_t* buffer, std::uint16_t count) {
  if (count == 0 && run.out_fill > 0) {
    CheckWrite(run, run.out_buf.data(), static_cast<std::int64_t>(run.out_fill));
    run.bytes_written += static_cast<std::int64_t>(run.out_fill);
    run.out_fill = 0;
  }
  for (std::size_t done = 0; done < count;) {
    if (run.out_fill == kBlock) {
      CheckWrite(run, run.out_buf.data(), static_cast<std::int64_t>(kBlock));
      run.bytes_written += static_cast<std::int64_t>(kBlock);
      run.out_fill = 0;
      ShowProgress(run, kPrefixGood);
    }
    const std::size_t n = std::min<std::size_t>(count - done, kBlock - run.out_fill);
    std::memcpy(run.out_buf.data() + run.out_fill, buffer + done, n);
    run.out_fill += n;
    done += n;
  }
  RespondEvent(run);
}

// ---- Decompress ----

std::int64_t TPacker::Decompress() {
  platform::ProcessMessages();
  Run run;
  if (!run.Allocate()) throw EPackerException(kNoMemory);
  if (use_stream_) {
    OpenStreams(run);
    // The size here is the whole stream, not the rest from its position; it serves only the
    // progress figures.
    run.input_size = run.in->Size();
  } else {
    run.input_size = GetFileSize64(input_file_);
    OpenFiles(run);
  }

  // The magic alone picks the decoder; compress_mode_ plays no part in decompressing.
  char magic[4];
  CheckRead(run, magic, 4);
  const bool fast = std::memcmp(magic, PackedContainer::kMagicFast, 4) == 0;
  const bool good = std::memcmp(magic, PackedContainer::kMagicGood, 4) == 0;
  if (!fast && !good) {
    if (use_stream_) throw EPackerException(kHeaderStream);
    throw EPackerException(input_file_ + kHeaderFile);
  }
  run.bytes_read = 4;
  run.bytes_written = 0;
  respond_stamp_ = Tick();
  if (fast) {
    DecompressFast(run);
  } else {
    DecompressGood(run);
  }
  if (run.out_file && !run.out_file->Commit().ok()) RaiseWriteError();

  if (visible_ && run.bytes_read > 0) {
    const std::string p = std::to_string(run.bytes_written * 100 / run.bytes_read) + "%";
    SetCaption(use_stream_ ? kCaptionDecompressedStream + p
                           : input_file_ + kCaptionDecompressedFile + p);
  }
  return run.bytes_written;
}

// Keeps the running total within the announced size and requires it to match at the end; a stored
// size of 2^31 or more reads as negative and always fails these checks.
void TPacker::DecompressFast(Run& run) {
  std::uint8_t size_bytes[4];
  CheckRead(run, size_bytes, 4);
  const std::int64_t size = GetLe32(size_bytes);
  run.bytes_read += 4;
  std::size_t decoded = kBlock;
  // Starting at kBlock makes at least one block be read.
  while (decoded == kBlock) {
    std::uint8_t length_bytes[2];
    CheckRead(run, length_bytes, 2);
    const std::uint16_t length =
        static_cast<std::uint16_t>(length_bytes[0] | (length_bytes[1] << 8));
    // Input from the network: refuse what no writer makes instead of running past the buffers.
    if (length > TFastCodec::kMaxBlockLength) throw EPackerException(kFastSize);
    CheckRead(run, run.in_buf.data(), length);
    run.bytes_read += length + 2;
    // A stored block (never longer than kBlock bytes after its flag, as checked above) goes
    // out from where it was read, without a copy through the decoder.
    const bool stored = length > 1 && run.in_buf[0] == TFastCodec::kFlagStored;
    // length - 1 leaves out the flag byte; a 1-byte block goes to the decoder.
    const auto count = stored ? std::optional<std::uint16_t>(length - 1)
                              : fast_codec_->DecompressBlock(run.in_buf.data(), run.out_buf.data(),
                                                             length, kBlock);
    // No value from DecompressBlock means the block did not decode; that too is reported with the
    // size text.
    if (!count || run.bytes_written + *count > size) throw EPackerException(kFastSize);
    CheckWrite(run, stored ? run.in_buf.data() + 1 : run.out_buf.data(), *count);
    run.bytes_written += *count;
    ShowProgress(run, kPrefixFast);
    RespondEvent(run);
    decoded = *count;
  }
  if (run.bytes_written != size) throw EPackerException(kFastSize);
}

// The size from the header is passed to Decode, and the bytes actually written must equal it.
void TPacker::DecompressGood(Run& run) {
  std::uint8_t size_bytes[4];
  CheckRead(run, size_bytes, 4);
  const std::int64_t size = GetLe32(size_bytes);
  run.bytes_read += 4;
  const TGoodBlockCallback get = GoodReader(run);
  const TGoodBlockCallback put = GoodWriter(run);
  (void)good_codec_->Decode(size, get, put);
  GoodPutBlock(run, nullptr, 0);
  if (run.bytes_written != size) throw EPackerException(kGoodSize);
}

// ---- Advise ----

TCompressMode TPacker::Advise() {
  TCompressMode result = TCompressMode::Good;
  std::int64_t start = 0;
  if (use_stream_) {
    // -1 when there is no stream; InputSize below then throws before anything is read.
    start = input_stream_ != nullptr ? input_stream_->Position() : -1;
    SetCaption(kCaptionAdviseStream);
  } else {
    SetCaption(kCaptionAdviseFile + input_file_);
  }
  Run run;
  if (!run.Allocate()) throw EPackerException(kAdviseNoMemory);
  const std::int64_t size = InputSize(kAdviseSizeStream, kAdviseSizeFile + input_file_);

  // The stream goes back where it was, whatever happens below.
  struct Restore {
    TStream* stream;
    std::int64_t position;
    // Runs on every exit once restore exists, return or throw; a file input needs no restoring
    // since it is opened only for this call.
    ~Restore() {
      if (stream != nullptr && position >= 0)
        (void)stream->Seek(position, TSeekOrigin::soBeginning);
    }
  } restore{use_stream_ ? input_stream_ : nullptr, start};

  if (use_stream_) {
    if (start < 0 || input_stream_->Seek(start, TSeekOrigin::soBeginning) < 0) {
      throw EPackerException(kAdviseInitStream);
    }
    run.in = input_stream_;
  } else {
    platform::Status status;
    run.in_file = TFileStream::Open(input_file_, TFileStream::Mode::kRead, status);
    if (!run.in_file) throw EPackerException(kAdviseOpenFile + input_file_);
    run.in = run.in_file.get();
  }

  // Besides returning Good, this branch stores Good in compress_mode_, so later Compress calls use
  // Good without advising; the sampling branch leaves compress_mode_ as it was.
  if (size < kAdviseMinimum) {
    compress_mode_ = TCompressMode::Good;
    SetCaption(kCaptionSmall);
    return result;
  }
  std::int64_t compressed = 0;
  std::int64_t sampled = 0;
  // One block at a third and one at two thirds, each rounded down to a block boundary and counted
  // from the starting position: a 10-block input is sampled at blocks 3 and 6.
  for (const std::int64_t at : {size / 3, 2 * size / 3}) {
    const std::int64_t offset =
        at / static_cast<std::int64_t>(kBlock) * static_cast<std::int64_t>(kBlock);
    std::int64_t n = -1;
    if (run.in->Seek(start + offset, TSeekOrigin::soBeginning) >= 0) {
      n = run.in->Read(run.in_buf.data(), kBlock);
    }
    // n stays negative when either the seek or the read fails.
    if (n < 0) {
      if (use_stream_) throw EPackerException(kAdviseReadStream);
      throw EPackerException(kAdviseReadFile + input_file_);
    }
    compressed += fast_codec_->CompressBlock(run.in_buf.data(), run.out_buf.data(),
                                             static_cast<std::uint16_t>(n));
    sampled += n;
  }
  // Fast when the samples shrink below threshold_ percent: with 8192 bytes sampled and threshold_
  // 50 the limit is 4096, so 3000 compressed bytes choose Fast.
  result = compressed < threshold_ * sampled / 100 ? TCompressMode::Fast : TCompressMode::Good;
  if (sampled > 0) {
    const std::string share = std::to_string(compressed * 100 / sampled) + "%.";
    SetCaption((result == TCompressMode::Fast ? kCaptionFast : kCaptionGood) + share);
  }
  return result;
}

// The size of what is to be coded: in stream mode from the current position to the end.
std::int64_t TPacker::InputSize(const char* stream_text, const std::string& file_text) const {
  std::int64_t size = -1;
  if (use_stream_) {
    if (input_stream_ != nullptr) {
      size = input_stream_->Size();
      const std::int64_t position = input_stream_->Position();
      // Clamped at zero when the position lies past the end; a failed position leaves the full
      // size, and a failed size stays negative and throws below.
      if (size >= 0 && position >= 0) size = std::max<std::int64_t>(size - position, 0);
    }
  } else {
    size = GetFileSize64(input_file_);
  }
  // The header holds a signed 32-bit size; a larger input is outside the format.
  if (size < 0 || size > PackedContainer::kMaxSize) {
    if (use_stream_) throw EPackerException(stream_text);
    throw EPackerException(file_text);
  }
  return size;
}

// ---- progress and message processing ----

void TPacker::ShowProgress(Run& run, const char* prefix) {
  if (!visible_) return;
  const std::uint32_t now = Tick();
  // A tick count that went backwards restarts the wait instead of waiting for unsigned wrap.
  if (now < progress_stamp_) progress_stamp_ = now;
  if (now - progress_stamp_ <= 1000) return;
  progress_stamp_ = now;
  // The stamp moves on even here; an empty input would make the percentage divide by zero.
  if (run.input_size == 0) return;
  const double done =
      static_cast<double>(run.bytes_read) / static_cast<double>(run.input_size) * 100.0;
  SetCaption(std::string(prefix) + " Lidos: " + SizeToText(run.bytes_read) + " Gravados: " +
             SizeToText(run.bytes_written) + " (" + FloatToStr1Dec(done) + "% concluído...)");
}

// brYes skips event handling entirely; brInterval shows progress and processes messages once
// interval_respond_event_ ticks have passed.
void TPacker::RespondEvent(Run& run) {
  switch (block_respond_event_) {
    case TBlockRespondEvent::brYes:
      return;
    case TBlockRespondEvent::brInterval:
      break;
  }
  const std::uint32_t now = Tick();
  if (now < respond_stamp_) respond_stamp_ = now;
  if (now - respond_stamp_ <= interval_respond_event_) return;
  ShowProgress(run, kPrefixGood);
  platform::ProcessMessages();
  // Restamped after ProcessMessages, so time spent handling messages does not count toward the
  // next interval.
  respond_stamp_ = Tick();
}

namespace {

// Room for what the output will likely hold, so that it grows once: compressed, the input and
// a little (a stored Fast block is 3 bytes longer than its input); restored, the size the
// header announces, but never so far past the input that a damaged header claims gigabytes.
std::size_t LikelyOutputSize(const std::string& input, bool compress) {
  // 800 input bytes reserve 800 + 100 + 64 = 964.
  if (compress) return input.size() + input.size() / 8 + 64;
  if (input.size() < PackedContainer::kHeaderSize) return 0;
  // Read as unsigned so a size with its top bit set is capped like any other: a 100-byte container
  // announcing 1,000,000 bytes reserves 6400.
  const auto announced =
      static_cast<std::uint32_t>(GetLe32(reinterpret_cast<const std::uint8_t*>(input.data()) + 4));
  return std::min<std::size_t>(announced, 64 * input.size());
}

// Exceptions from Compress or Decompress reach the caller, and no output is returned then.
std::string RunOnStreams(const std::string& input, TCompressMode mode, bool compress) {
  TMemoryStream in(input);
  TMemoryStream out;
  out.Reserve(LikelyOutputSize(input, compress));
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetCompressMode(mode);
  packer.SetInputStream(&in);
  packer.SetOutputStream(&out);
  (void)(compress ? packer.Compress() : packer.Decompress());
  return out.AsString();
}

}  // namespace

std::string PackBytes(const std::string& bytes, TCompressMode mode) {
  return RunOnStreams(bytes, mode, true);
}

std::string UnpackBytes(const std::string& container) {
  // Decompress does not read the mode; the container's magic decides the method.
  return RunOnStreams(container, TCompressMode::Good, false);
}

std::string FloatToStr1Dec(double value) {
  char text[64];
  // Rounds half away from zero to one decimal before printing: 12.34 gives "12.3", 0.25 gives
  // "0.3".
  std::snprintf(text, sizeof text, "%.1f", std::round(value * 10.0) / 10.0);
  return text;
}

// Steps of 1024 with one decimal: 1536 gives "1.5 KB", 1048576 gives "1.0 MB", 1023 gives "1023
// bytes".
std::string SizeToText(std::int64_t count) {
  constexpr double kKB = 1024.0;
  const auto value = static_cast<double>(count);
  if (count >= (std::int64_t{1} << 30)) return FloatToStr1Dec(value / (kKB * kKB * kKB)) + " GB";
  if (count >= (std::int64_t{1} << 20)) return FloatToStr1Dec(value / (kKB * kKB)) + " MB";
  if (count >= 1024) return FloatToStr1Dec(value / kKB) + " KB";
  return std::to_string(count) + " bytes";
}

}  // namespace transport
