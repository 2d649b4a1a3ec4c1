// Reassembly, error payloads, payload packing limits and the configuration image, without
// sockets.
#include <gtest/gtest.h>

#include <numeric>

#include "monitor/coordination/packet_assembler.h"
#include "monitor/coordination/payload_codec.h"
#include "monitor/coordination/tests/protocol_client.h"
#include "monitor/coordination/transactions.h"
#include "monitor/coordination/wire.h"

namespace monitor_test {
namespace {

using monitor::AssembledPacket;
using monitor::PacketAssembler;

// Encodes a packet for code whose payload is payload_size copies of fill.
std::vector<std::uint8_t> Packet(std::uint16_t code, std::size_t payload_size, std::uint8_t fill) {
  return monitor::EncodePacket(code, 0, std::vector<std::uint8_t>(payload_size, fill));
}

TEST(PacketAssemblerTest, PacketSplitIntoThreeBlocksIsCompleteAfterTheLast) {
  PacketAssembler a;
  const std::vector<std::uint8_t> p = Packet(2044, 8200, 7);
  // 8208 is the 8-byte header plus the 8200-byte payload, fed below as 3000, 3000 and 2208 bytes.
  ASSERT_EQ(p.size(), 8208u);
  const std::span<const std::uint8_t> all(p);
  EXPECT_TRUE(a.f_AssemblePacket(1, all.subspan(0, 3000)).empty());
  EXPECT_TRUE(a.f_AssemblePacket(1, all.subspan(3000, 3000)).empty());
  // Entries counts connections with a partial packet held: one while key 1 is incomplete, zero
  // after the last block.
  EXPECT_EQ(a.Entries(), 1u);
  const std::vector<AssembledPacket> done = a.f_AssemblePacket(1, all.subspan(6000, 2208));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].code, 2044);
  EXPECT_TRUE(done[0].length_valid);
  EXPECT_EQ(done[0].bytes, p);
  EXPECT_EQ(a.Entries(), 0u);
}

TEST(PacketAssemblerTest, BytesAfterAPacketStartTheNextOne) {
  PacketAssembler a;
  std::vector<std::uint8_t> two = Packet(2047, 0, 0);
  const std::vector<std::uint8_t> second = Packet(2052, 10, 1);
  two.insert(two.end(), second.begin(), second.end());
  // The second packet's header comes in pieces shorter than a header.
  std::vector<AssembledPacket> done = a.f_AssemblePacket(1, std::span(two).subspan(0, 11));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].code, 2047);
  // Bytes 11 to 13 bring the second header to 6 of its 8 bytes, so nothing completes yet.
  EXPECT_TRUE(a.f_AssemblePacket(1, std::span(two).subspan(11, 3)).empty());
  done = a.f_AssemblePacket(1, std::span(two).subspan(14));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].code, 2052);
  EXPECT_EQ(done[0].bytes, second);
}

TEST(PacketAssemblerTest, ConnectionsAreReassembledApartAndDroppedOnClose) {
  PacketAssembler a;
  const std::vector<std::uint8_t> p = Packet(2045, 100, 3);
  // The same packet is fed under keys 1 and 2 at different points; each key keeps its own buffer.
  EXPECT_TRUE(a.f_AssemblePacket(1, std::span(p).subspan(0, 50)).empty());
  EXPECT_TRUE(a.f_AssemblePacket(2, std::span(p).subspan(0, 20)).empty());
  EXPECT_EQ(a.f_AssemblePacket(1, std::span(p).subspan(50)).size(), 1u);
  a.p_DropPartialPacket(2);
  EXPECT_EQ(a.Entries(), 0u);
  // What the dropped connection sent before is gone: a new packet under the key stands alone.
  EXPECT_EQ(a.f_AssemblePacket(2, p).size(), 1u);
}

TEST(PacketAssemblerTest, DeclaredLengthOutsideTheLimitsEndsTheConnectionsReassembly) {
  struct Case {
    const char* name;
    std::int32_t length;
  } cases[] = {{"above 16384", 16385}, {"negative", -1}, {"huge", 0x7fffffff}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketAssembler a;
    // A bare header: code at offset 0 and declared length at offset 4, with no payload behind it.
    std::vector<std::uint8_t> header(8, 0);
    monitor::PutU16(header, 0, 2044);
    monitor::PutI32(header, 4, c.length);
    const std::vector<AssembledPacket> done = a.f_AssemblePacket(1, header);
    // A bad length is reported at once, as one packet with length_valid false, without waiting for
    // payload bytes.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].length_valid);
    EXPECT_EQ(done[0].code, 2044);
    // Later bytes of that connection are not read as packets.
    EXPECT_TRUE(a.f_AssemblePacket(1, Packet(2047, 0, 0)).empty());
  }
  PacketAssembler a;
  EXPECT_EQ(a.f_AssemblePacket(1, Packet(2044, 16384, 9)).size(), 1u);
}

TEST(ErrorReplyTest, PayloadIsTheCodeAndTheTextPaddedWithZeros) {
  const monitor::Reply r = monitor::ErrorReply(2040, 3);
  EXPECT_EQ(r.code, 2040);
  EXPECT_EQ(r.status, 'E');
  // 258 bytes: the 2-byte error code, one length byte and room for 255 text bytes.
  ASSERT_EQ(r.payload.size(), 258u);
  EXPECT_EQ(U16At(r.payload, 0), 3);
  // Written as 8-bit escapes so the byte count matches the length byte in the payload.
  const std::string text = "Erro Transa\xe7\xe3o Inv\xe1lida (n\xe3o suportada)";  // 8-bit
  EXPECT_EQ(r.payload[2], text.size());
  EXPECT_EQ(std::string(r.payload.begin() + 3, r.payload.begin() + 3 + text.size()), text);
  EXPECT_TRUE(std::all_of(r.payload.begin() + 3 + text.size(), r.payload.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST(ErrorReplyTest, DetailFollowsTheTableTextAndIsCutTo255) {
  monitor::Reply r = monitor::ErrorReply(2044, 54, "(Ioresult=2)");
  EXPECT_EQ(ErrorText(r.payload), "Erro - Transferência arquivo (Ioresult=2)");
  r = monitor::ErrorReply(2046, 55, std::string(400, 'x'));
  // A 400-byte detail is cut so the length byte reads 255, and the payload stays at 258 bytes.
  EXPECT_EQ(r.payload[2], 255);
  EXPECT_EQ(r.payload.size(), 258u);
}

TEST(PayloadCodecTest, RoundTripAndRefusals) {
  std::vector<std::uint8_t> plain(5000);
  std::iota(plain.begin(), plain.end(), 0);
  std::vector<std::uint8_t> packed = plain;
  std::string error;
  // False packs and true unpacks; the 5000 iota bytes wrap every 256 values, and the packed form
  // begins with the marker checked below.
  ASSERT_TRUE(monitor::p_PackPayload(false, packed, &error)) << error;
  EXPECT_EQ(std::string(packed.begin(), packed.begin() + 4), "!HZL");
  ASSERT_TRUE(monitor::p_PackPayload(true, packed, &error)) << error;
  EXPECT_EQ(packed, plain);

  std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  // Input without the packed marker is refused and left as it was.
  EXPECT_FALSE(monitor::p_PackPayload(true, text, &error));
  EXPECT_EQ(text[0], 'h');  // left as it was

  // A container whose unpacked form would not fit a packet is not unpacked.
  std::vector<std::uint8_t> big(16385, 'a');
  // 16385 bytes of one letter pack without trouble; only unpacking checks the result against the
  // packet limit.
  ASSERT_TRUE(monitor::p_PackPayload(false, big, &error));
  EXPECT_FALSE(monitor::p_PackPayload(true, big, &error));
  std::vector<std::uint8_t> empty;
  // Empty input counts as a successful unpack and stays empty.
  EXPECT_TRUE(monitor::p_PackPayload(true, empty, &error));
  EXPECT_TRUE(empty.empty());
}

TEST(MonitorConfigImageTest, FlagsAndNumbersAtTheirOffsetsAndNoText) {
  shared::T_RegCfgMonitor cfg;
  cfg.PortaTcp = "50001";
  cfg.ArqErros = "/var/log/x.log";
  cfg.SenhaLogon = "segredo";
  cfg.LogErros = true;
  cfg.Executa = true;
  cfg.ReiniciarErroRemove = true;
  cfg.Ativar = true;
  cfg.GravarLog = true;
  cfg.IntervaloExecRotinaServidor = 15;
  cfg.IntervaloRetentativasRotinaServidor = 2;
  cfg.RetentativasAposErroExecRot = 3;
  cfg.TempoEsperaExecRot = -4;
  // The image is 100 bytes: the five true flags as single 1 bytes and the four numbers as int32 at
  // offsets 60 to 72, with none of the port, path or password text present.
  const std::vector<std::uint8_t> image = monitor::MonitorConfigImage(cfg);
  std::vector<std::uint8_t> expected(100, 0);
  for (std::size_t at : {4, 13, 24, 32, 52}) expected[at] = 1;
  monitor::PutI32(expected, 60, 15);
  monitor::PutI32(expected, 64, 2);
  monitor::PutI32(expected, 68, 3);
  monitor::PutI32(expected, 72, -4);
  EXPECT_EQ(image, expected);
}

}  // namespace
}  // namespace monitor_test
