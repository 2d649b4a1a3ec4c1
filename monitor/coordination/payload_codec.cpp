#include "monitor/coordination/payload_codec.h"

#include <exception>

#include "monitor/coordination/wire.h"
#include "transport/compression/packer.h"

namespace monitor {
namespace {

// The unpacked size a container announces (bytes 4-7), or -1 without a whole header.
std::int64_t AnnouncedSize(const std::vector<std::uint8_t>& container) {
  if (container.size() < transport::PackedContainer::kHeaderSize) return -1;
  return GetI32(container, 4);
}

}  // namespace

bool p_PackPayload(bool Decompress, std::vector<std::uint8_t>& payload, std::string* error) {
  if (payload.empty()) return true;
  // Nothing is unpacked that could not fit a packet: a container may announce any size.
  if (Decompress) {
    const std::int64_t announced = AnnouncedSize(payload);
    if (announced > static_cast<std::int64_t>(kMaxPayload)) {
      *error = "tamanho descompactado " + std::to_string(announced) + " acima de " +
               std::to_string(kMaxPayload);
      return false;
    }
  }
  try {
    transport::TMemoryStream input(payload);
    transport::TMemoryStream output;
    transport::TPacker packer;
    packer.SetUseStream(true);
    packer.SetCompressMode(transport::TCompressMode::Good);
    packer.SetVisible(false);
    packer.SetInputStream(&input);
    packer.SetOutputStream(&output);
    (void)(Decompress ? packer.Decompress() : packer.Compress());
    if (Decompress && output.Size() > static_cast<std::int64_t>(kMaxPayload)) {
      *error = "tamanho descompactado " + std::to_string(output.Size()) + " acima de " +
               std::to_string(kMaxPayload);
      return false;
    }
    payload = output.Bytes();
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace monitor
