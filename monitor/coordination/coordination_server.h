// The coordination protocol behind the window: each block read is queued, and the window's
// thread hands the drain of the queue to the process's main thread, which reassembles each
// connection's packets, runs their transactions and sends the replies.
//
// Threads: the CoordinationHandler calls and the wake timer run on the window's thread; the
// drain, the transactions and the replies on the main thread (the same thread outside service
// mode). The hand-over (TGerenciaFilaTransacoes' work) is posted straight to the main loop, at
// most one waiting there at a time: a thread started per wake cost more than the transactions it
// served. One drain serves at a time: a hand-over that arrives while a drain runs (its message
// processing in the compressor) leaves the work to the running drain's loop, so that no
// connection waits behind a stack of newer ones; a drain that ends with work left goes on with
// it. A service wait serves the others' requests queued so far, each second slice. A connection
// is served one request at a time, and its replies keep the order of its requests.
//
// Replies: what the socket does not take at once waits in the connection's output, sent as the
// connection takes more (ReadyToSend, and a retry at every tick of the send timer), while the
// drain goes on with the other connections. The connection's next request waits until the reply
// is out; a reply not out within kSendLimitMs of its first try closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "monitor/coordination/block_queue.h"
#include "monitor/coordination/lock_order.h"
#include "monitor/coordination/packet_assembler.h"
#include "monitor/coordination/transactions.h"
#include "monitor/coordination_hook.h"
#include "platform/core/loop.h"

namespace monitor {

inline constexpr std::uint32_t kWakeIntervalMs = 200;
inline constexpr std::uint32_t kSendLimitMs = 5000;
// How often replies that wait for room are retried and their time checked.
inline constexpr std::uint32_t kSendTickMs = 50;
// How long a drain on the main thread waits for more work before it ends (service mode).
inline constexpr std::chrono::microseconds kDrainLinger{200};

class CoordinationServer final : public CoordinationHandler {
 public:
  explicit CoordinationServer(TransactionSettings settings = {});
  ~CoordinationServer() override;
  CoordinationServer(const CoordinationServer&) = delete;
  CoordinationServer& operator=(const CoordinationServer&) = delete;

  // ---- CoordinationHandler ----
  void ListeningStarted(CoordinationChannel& channel) override;
  void ConnectionOpened(ConnectionId connection) override;
  void DataArrived(ConnectionId connection, std::span<const std::uint8_t> bytes) override;
  void ReadyToSend(ConnectionId connection) override;
  void ConnectionClosed(ConnectionId connection) override;
  void ListeningStopped() override;

  // ---- State, for tests ----
  std::size_t PartialPackets() const { return assembler_.Entries(); }
  std::size_t Connections() const;
  // Hand-overs of the drain to the main thread that have not ended yet.
  std::size_t Handovers() const;
  // Hand-overs posted to the main thread since the start.
  std::size_t HandoversPosted() const { return handovers_posted_.load(); }
  bool DrainRunning() const { return drain_depth_.load() > 0; }
  // Replies waiting for their connection to take the rest.
  std::size_t WaitingReplies() const;
  void SetDrainLinger(std::chrono::microseconds linger) { drain_linger_ = linger; }
  // Main thread only.
  std::size_t OpenFiles() const { return ctx_.files.Size(); }

  // Any thread: the audit lines that name the transactions under way, for a stop that abandons
  // them.
  std::vector<std::string> CutTransactionLines() const;

 private:
  // A complete packet waiting for its connection's turn.
  struct ReadyPacket {
    ConnectionId socket = -1;
    ConnectionKey key = 0;
    std::string peer;
    AssembledPacket packet;
  };
  struct Connection {
    ConnectionKey key = 0;
    std::string peer;
  };
  // A reply the socket has not taken whole yet.
  struct WaitingReply {
    ReadyPacket packet;
    Reply reply;
    std::vector<std::uint8_t> bytes;
    std::size_t done = 0;
    std::uint64_t first_try_ms = 0;
    bool close_after = false;
  };
  enum class SendOutcome { kSent, kWaiting, kFailed };
  // The hand-over of one drain to the main thread.
  struct Handover {
    enum class State { kPending, kRunning, kDone, kCancelled };
    std::mutex mutex;
    std::condition_variable cv;
    State state = State::kPending;
    bool Finished() const { return state == State::kDone || state == State::kCancelled; }
  };

  // TGerenciaFilaTransacoes: on the window's thread.
  void HandOverDrain();
  bool PostDrain(const std::shared_ptr<Handover>& handover);
  static void WaitForDrain(Handover& handover);
  // Cancels the hand-overs not yet begun and waits for a drain that runs on another thread.
  void EndHandovers();
  void tmAcordarTimer();
  void ProcessQueue();
  // Serves what is queued now, inside a transaction's wait.
  void ServeOthers();
  // One unit of drain work; false when nothing was left.
  bool DrainStep();
  bool AssembleNextBlock();
  bool TakeReady(ReadyPacket* out);
  void p_ExecutaRespostaTransacao(const ReadyPacket& packet);
  Reply Answer(const ReadyPacket& packet, bool* close_after);
  SendOutcome p_TransmiteRespostaTransacao(const ReadyPacket& packet, const Reply& reply,
                                           bool close_after);
  // Sends from `done` on while the socket takes bytes; the new count.
  std::size_t SendWhileTaken(ConnectionId socket, std::span<const std::uint8_t> bytes,
                             std::size_t done);
  int f_SendData(ConnectionId socket, std::span<const std::uint8_t> bytes);
  // Window thread: the send timer's tick (every waiting reply retried, those out of time dropped).
  void tmEnvioTimer();
  void ArmSendTimer();
  // The end of a transaction whose reply waited: logged, the connection closed when it must be,
  // and its next request let through.
  void FinishWaitingReply(const WaitingReply& waiting, bool sent);
  void ReleaseConnection(ConnectionKey key);
  // Window thread: has queued work drained (a hand-over, or the wake timer when a drain runs).
  void WakeDrain();
  // Main thread, outside the window's thread: waits up to the linger for servable work.
  bool LingerForWork();
  // Any thread: blocks queued, or a packet ready on a connection that is not busy.
  bool ServableWork();
  // Has the window's thread WakeDrain, later.
  void PostWake();
  bool Alive(ConnectionId socket, ConnectionKey key) const;
  void LogTransaction(const ReadyPacket& packet, const Reply& reply, bool sent);
  static std::string TransactionName(const ReadyPacket& packet);

  std::atomic<CoordinationChannel*> channel_{nullptr};
  TransactionContext ctx_;
  BlockQueue blocks_;
  PacketAssembler assembler_;
  std::atomic<bool> stop_drain_{false};
  std::atomic<int> drain_depth_{0};
  std::atomic<std::size_t> handovers_posted_{0};
  std::chrono::microseconds drain_linger_ = kDrainLinger;
  std::unique_ptr<platform::Timer> tmAcordar;
  std::unique_ptr<platform::Timer> tmEnvio;  // window thread
  platform::MessageLoop* window_loop_ = nullptr;
  // Lets work posted to the window's loop tell whether this server still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Lock order: output_mutex_, then connections_mutex_, then ready_mutex_ (the packet
  // assembler's and the block queue's own locks may be taken under them and take none
  // themselves); handovers_mutex_ alone, then a hand-over's own mutex. The ranks below carry
  // the order, and the debug build stops at a lock taken against it.

  // Guards connections_ and the hand-over of assembled packets, so that a connection that closes
  // leaves nothing behind. Taken before ready_mutex_.
  mutable RankedMutex<1> connections_mutex_;
  std::map<ConnectionId, Connection> connections_;
  ConnectionKey next_key_ = 1;

  // Guards ready_ and busy_ (a connection is busy from its transaction's start until its reply
  // is out or dropped). No other lock of the server is taken while it is held.
  RankedMutex<2> ready_mutex_;
  std::deque<ReadyPacket> ready_;
  std::set<ConnectionKey> busy_;

  // Guards waiting_. Taken before connections_mutex_ and the channel's Send, never while another
  // lock of the server is held.
  mutable RankedMutex<0> output_mutex_;
  std::map<ConnectionId, WaitingReply> waiting_;

  // Guards handovers_: those not yet finished, oldest first. Taken while no other lock of the
  // server is held.
  mutable RankedMutex<3> handovers_mutex_;
  std::vector<std::shared_ptr<Handover>> handovers_;

  // Guards under_way_: the transactions whose answer is being made, by the names the audit gives
  // them. Taken while no other lock is held.
  mutable std::mutex under_way_mutex_;
  std::map<std::uint64_t, std::string> under_way_;
  std::uint64_t next_under_way_ = 0;
};

}  // namespace monitor
