// The coordination protocol behind the window: each block read is queued; a short-lived queue
// thread (TGerenciaFilaTransacoes) has the process's main thread drain the queue, which
// reassembles each connection's packets, runs their transactions and sends the replies.
//
// Threads: the CoordinationHandler calls and the wake timer run on the window's thread; the
// drain, the transactions and the replies on the main thread (the same thread outside service
// mode). One drain serves at a time: a hand-over that arrives while a drain runs (its message
// processing in send tries or the compressor) leaves the work to the running drain's loop, so
// that no connection waits behind a stack of newer ones. A service wait serves the others'
// requests queued so far, each second slice. A connection is served one request at a time, and
// its replies keep the order of its requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor/coordination/block_queue.h"
#include "monitor/coordination/packet_assembler.h"
#include "monitor/coordination/transactions.h"
#include "monitor/coordination_hook.h"
#include "platform/core/loop.h"

namespace monitor {

inline constexpr std::uint32_t kWakeIntervalMs = 200;
inline constexpr std::uint32_t kSendLimitMs = 5000;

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
  void ConnectionClosed(ConnectionId connection) override;
  void ListeningStopped() override;

  // ---- State, for tests ----
  std::size_t PartialPackets() const { return assembler_.Entries(); }
  std::size_t Connections() const;
  // Hand-overs (queue threads) that have not ended yet.
  std::size_t QueueThreads() const;
  bool DrainRunning() const { return drain_depth_.load() > 0; }
  // Main thread only.
  std::size_t OpenFiles() const { return ctx_.files.Size(); }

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
  // The hand-over of one drain to the main thread.
  struct Handover {
    enum class State { kPending, kRunning, kDone, kCancelled };
    std::mutex mutex;
    std::condition_variable cv;
    State state = State::kPending;
    bool Finished() const { return state == State::kDone || state == State::kCancelled; }
  };
  struct QueueThread {
    std::shared_ptr<Handover> handover;
    std::shared_ptr<std::atomic<bool>> ended;
    std::thread thread;  // none when the window lives on the main thread
    bool Ended() const;
  };

  // TGerenciaFilaTransacoes: started on the window's thread.
  void StartQueueThread();
  bool PostDrain(const std::shared_ptr<Handover>& handover);
  static void WaitForDrain(Handover& handover);
  void ReapQueueThreads(bool all);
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
  // True when the whole reply was taken by the socket.
  bool p_TransmiteRespostaTransacao(ConnectionId socket, ConnectionKey key, const Reply& reply);
  int f_SendData(ConnectionId socket, std::span<const std::uint8_t> bytes);
  bool Alive(ConnectionId socket, ConnectionKey key) const;
  void LogTransaction(const ReadyPacket& packet, const Reply& reply, bool sent);

  std::atomic<CoordinationChannel*> channel_{nullptr};
  TransactionContext ctx_;
  BlockQueue blocks_;
  PacketAssembler assembler_;
  std::atomic<bool> stop_drain_{false};
  std::atomic<int> drain_depth_{0};
  std::unique_ptr<platform::Timer> tmAcordar;

  // Guards connections_ and the hand-over of assembled packets, so that a connection that closes
  // leaves nothing behind.
  mutable std::mutex connections_mutex_;
  std::map<ConnectionId, Connection> connections_;
  ConnectionKey next_key_ = 1;

  std::mutex ready_mutex_;
  std::deque<ReadyPacket> ready_;
  std::set<ConnectionKey> busy_;  // main thread only

  mutable std::mutex threads_mutex_;
  std::vector<QueueThread> threads_;
};

}  // namespace monitor
