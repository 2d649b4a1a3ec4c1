// The protocol over 127.0.0.1 through the real window: packets as they come off the wire, the
// reassembly rules, the error replies and the refusals.
#include <gtest/gtest.h>

#include "monitor/coordination/tests/coordination_fixture.h"
#include "shared/path_helpers.h"

namespace monitor_test {
namespace {

class ProtocolTest : public CoordinationTest {
 protected:
  // Every test of this fixture talks to a monitor already started with the default setup.
  void SetUp() override { StartMonitor(); }

  // The exact reply to the application-folder request on the wire, unpacked.
  std::vector<std::uint8_t> AppFolderPayload() const {
    const std::string dir = shared::AppDir();
    // One length byte, then the folder's bytes: a 20-character folder gives 21 bytes starting with
    // 20.
    std::vector<std::uint8_t> p(1, static_cast<std::uint8_t>(dir.size()));
    p.insert(p.end(), dir.begin(), dir.end());
    return p;
  }
};

TEST_F(ProtocolTest, EightByteRequestIsAnsweredWithItsCodeAndStatusOne) {
  const ClientReply r = Transact(2047, {});
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(r.code, 2047);
  // The status is the character '1', not the number 1.
  EXPECT_EQ(r.status, '1');
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.payload, AppFolderPayload());
  // A read that went well is no matter for the log nor for the audit trail.
  EXPECT_EQ(LogText().find("Transação"), std::string::npos) << LogText();
  EXPECT_EQ(AuditText(), "");
}

TEST_F(ProtocolTest, ReplyPayloadIsAGoodContainer) {
  // raw_reply keeps the payload as it came off the wire, so its leading tag and its Unpack result
  // can both be checked.
  const ClientReply r = Transact(2047, {}, false, /*raw_reply=*/true);
  ASSERT_TRUE(r.arrived);
  ASSERT_GE(r.payload.size(), 8u);
  EXPECT_EQ(std::string(r.payload.begin(), r.payload.begin() + 4), "!HZL");
  EXPECT_EQ(Unpack(r.payload), AppFolderPayload());
}

TEST_F(ProtocolTest, PacketSplitIntoBlocksIsAnsweredOnceAfterTheLast) {
  // A write-block request of 8200 payload bytes sent raw (not a container) would be refused,
  // so the split carries an uncompressed raw write by handle: it is dispatched as one packet.
  const int port = port_;
  const auto [replies, silent_before_last] = OnClient([port] {
    ProtocolClient c;
    c.Connect(port);
    std::vector<std::uint8_t> payload(8200, 0x5a);
    monitor::PutI32(payload, 0, 424242);  // an unknown handle: answered with its seek error
    const std::vector<std::uint8_t> p = RequestBytes(2060, payload, /*raw=*/true);
    const std::span<const std::uint8_t> all(p);
    // The 8208-byte packet (8 header plus 8200 payload bytes) goes out as 3000, 3000 and 2208
    // bytes.
    c.SendBytes(all.subspan(0, 3000));
    c.SendBytes(all.subspan(3000, 3000));
    // No reply may come while the packet is still incomplete.
    const bool silent = c.Silent(300);
    c.SendBytes(all.subspan(6000, 2208));
    std::vector<ClientReply> got;
    got.push_back(ReadReply(c));
    // The short second wait shows the split packet was answered only once.
    got.push_back(ReadReply(c, false, 300));
    return std::make_pair(got, silent);
  });
  EXPECT_TRUE(silent_before_last);
  ASSERT_TRUE(replies[0].arrived);
  EXPECT_EQ(replies[0].code, 2060);
  EXPECT_EQ(replies[0].ErrorCode(), 54);
  EXPECT_EQ(replies[0].Text(), "Erro - Transferência arquivo (BU1-Fs,I/O=-1)");
  EXPECT_FALSE(replies[1].arrived);
}

TEST_F(ProtocolTest, TwoPacketsInOneWriteAreBothAnsweredInOrder) {
  const int port = port_;
  const std::vector<ClientReply> replies = OnClient([port] {
    ProtocolClient c;
    c.Connect(port);
    std::vector<std::uint8_t> both = RequestBytes(2047, {});
    const std::vector<std::uint8_t> second = RequestBytes(2040, {});
    // Both packets arrive in one write, so the server must split them itself and answer in order.
    both.insert(both.end(), second.begin(), second.end());
    c.SendBytes(both);
    return std::vector<ClientReply>{ReadReply(c), ReadReply(c)};
  });
  ASSERT_TRUE(replies[0].arrived);
  ASSERT_TRUE(replies[1].arrived);
  EXPECT_EQ(replies[0].code, 2047);
  EXPECT_EQ(replies[0].status, '1');
  EXPECT_EQ(replies[1].code, 2040);
  EXPECT_EQ(replies[1].status, 'E');
}

TEST_F(ProtocolTest, UnservedCodesAreAnsweredWithErrorThree) {
  struct Case {
    std::uint16_t code;
    bool packed_reply;
  } cases[] = {{2040, true}, {2057, true}, {2058, false}, {0, true}, {65535, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A raw 2-byte body that is no container, so the unserved code is answered without unpacking
    // anything.
    const ClientReply raw = Transact(c.code, {'x', 'y'}, /*raw_request=*/true, /*raw_reply=*/true);
    ASSERT_TRUE(raw.arrived);
    EXPECT_EQ(raw.code, c.code);
    EXPECT_EQ(raw.status, 'E');
    const std::vector<std::uint8_t> payload = c.packed_reply ? Unpack(raw.payload) : raw.payload;
    // A reply sent unpacked has a wire length equal to its 258-byte payload; a packed one must
    // differ.
    EXPECT_EQ(raw.wire_length == 258, !c.packed_reply);
    // The error payload has this fixed size whatever the length of its text.
    ASSERT_EQ(payload.size(), 258u);
    EXPECT_EQ(U16At(payload, 0), 3);
    EXPECT_EQ(ErrorText(payload), "Erro Transação Inválida (não suportada)");
  }
  EXPECT_NE(LogText().find("Transação inválida (2040)"), std::string::npos);
}

TEST_F(ProtocolTest, PayloadThatIsNoContainerIsRefusedWithoutRunningTheTransaction) {
  const std::string target = File("keep.txt");
  pavrix_testing::WriteFileBytes(target, "data");
  PayloadBuilder name(256);
  // Sent raw, the 256-byte name payload is no container; the file still holding "data" shows the
  // transaction never ran.
  name.Text(0, target);
  const ClientReply r = Transact(2056, name.bytes, /*raw_request=*/true);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(r.status, 'E');
  EXPECT_EQ(r.ErrorCode(), 87);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(target), "data");
  EXPECT_NE(LogText().find("Rotina de compactacao/descompactacao :"), std::string::npos);
}

TEST_F(ProtocolTest, OversizedOrNegativeLengthIsAnsweredWithSixtySixAndClosed) {
  // One length too large and one negative; only the header is sent, so the reply can come only
  // from the length check.
  for (std::int32_t length : {16385, -5}) {
    SCOPED_TRACE(length);
    const int port = port_;
    const auto [reply, closed] = OnClient([port, length] {
      ProtocolClient c;
      c.Connect(port);
      // The header is built by hand because RequestBytes derives the length from the real payload.
      std::vector<std::uint8_t> header(8, 0);
      monitor::PutU16(header, 0, 2044);
      monitor::PutI32(header, 4, length);
      c.SendBytes(header);
      ClientReply r = ReadReply(c);
      return std::make_pair(r, c.ClosedByPeer(5000));
    });
    ASSERT_TRUE(reply.arrived);
    EXPECT_EQ(reply.code, 2044);
    EXPECT_EQ(reply.ErrorCode(), 66);
    EXPECT_EQ(reply.Text(), "Erro - Dados Inválidos Recebidos");
    EXPECT_TRUE(closed);
  }
}

TEST_F(ProtocolTest, PeerThatClosesAfterHalfAPacketLeavesNothingBehind) {
  const int port = port_;
  OnClient([port] {
    ProtocolClient c;
    c.Connect(port);
    const std::vector<std::uint8_t> p =
        RequestBytes(2060, std::vector<std::uint8_t>(4000, 1), true);
    c.SendBytes(std::span(p).subspan(0, 2000));
    // Returning destroys c, whose destructor closes the socket after 2000 of the packet's 4008
    // bytes.
    return 0;
  });
  EXPECT_TRUE(RunLoopUntil([&] { return server().Connections() == 0; }));
  // The half packet must have been dropped with its connection.
  EXPECT_EQ(server().PartialPackets(), 0u);
  // The monitor still serves.
  EXPECT_EQ(Transact(2047, {}).status, '1');
}

TEST_F(ProtocolTest, ManyRequestsOnOneConnectionAreAnsweredInOrder) {
  const int port = port_;
  const std::vector<ClientReply> replies = OnClient([port] {
    ProtocolClient c;
    c.Connect(port);
    std::vector<ClientReply> got;
    for (int i = 0; i < 20; ++i) {
      // Codes alternate, and each reply is awaited before the next request goes out.
      c.SendBytes(RequestBytes(i % 2 == 0 ? 2047 : 2052, {}));
      got.push_back(ReadReply(c));
    }
    return got;
  });
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i].arrived);
    EXPECT_EQ(replies[i].code, i % 2 == 0 ? 2047 : 2052);
  }
}

// No SetUp here: each test starts the monitor with its own setup.
class RefusedPeerTest : public CoordinationTest {};

TEST_F(RefusedPeerTest, PeerOutsideTheAllowedListIsClosedUnanswered) {
  MonitorSetup setup;
  setup.allowed_peers = "10.1.2.3";
  StartMonitor(setup);
  const int port = port_;
  const bool closed = OnClient([port] {
    ProtocolClient c;
    // A refused connect also counts as a closed connection.
    if (!c.Connect(port)) return true;
    c.SendBytes(RequestBytes(2047, {}));
    return c.ClosedByPeer(5000);
  });
  EXPECT_TRUE(closed);
  // The refused request must leave no trace in the log or the audit trail, while the refusal
  // itself is logged.
  EXPECT_EQ(LogText().find("Transação 2047"), std::string::npos);
  EXPECT_EQ(AuditText().find("Transação 2047"), std::string::npos);
  EXPECT_NE(LogText().find("Conexão recusada de 127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace monitor_test
