// Sections: the hook's calls, the hand-over and the wake timer, the drain, one transaction,
// the reply.
#include "monitor/coordination/coordination_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "monitor/coordination/payload_codec.h"
#include "platform/core/clock.h"
#include "transport/socket/socket_link.h"

namespace monitor {

// Each ctx_ callback reads the server's state when it is called, not when it is built. A stop
// therefore shows through stop_requested at once, and log_error stays silent once channel_ is
// null.
CoordinationServer::CoordinationServer(TransactionSettings settings) {
  ctx_.settings = std::move(settings);
  ctx_.stop_requested = [this] { return stop_drain_.load(); };
  ctx_.serve_others = [this] { ServeOthers(); };
  ctx_.log_error = [this](const std::string& text) {
    if (CoordinationChannel* ch = channel_.load()) ch->LogError(text);
  };
}

// Stopping first cancels or waits for the hand-overs. Resetting alive_ afterwards expires the weak
// pointers held by the wake and send-timer tasks already posted, so those tasks do nothing if they
// run after destruction.
CoordinationServer::~CoordinationServer() {
  ListeningStopped();
  alive_.reset();
}

// ---- The hook ----

void CoordinationServer::ListeningStarted(CoordinationChannel& channel) {
  // The stop flag is cleared so listening can start again after a stop. tmAcordar starts enabled,
  // while tmEnvio stays disabled until a reply is left half sent. window_loop_ is the loop of the
  // calling thread, which LingerForWork and ArmSendTimer compare against.
  stop_drain_ = false;
  channel_ = &channel;
  tmAcordar = std::make_unique<platform::Timer>();
  tmAcordar->SetInterval(kWakeIntervalMs);
  tmAcordar->OnTimer = [this] { tmAcordarTimer(); };
  tmAcordar->SetEnabled(true);
  window_loop_ = &platform::MessageLoop::Current();
  tmEnvio = std::make_unique<platform::Timer>();
  tmEnvio->SetInterval(kSendTickMs);
  tmEnvio->OnTimer = [this] { tmEnvioTimer(); };
}

void CoordinationServer::ConnectionOpened(ConnectionId connection) {
  const std::string peer = transport::TSocketLink::PeerAddress(connection);
  std::lock_guard lock(connections_mutex_);
  // next_key_ grows with each opening, so a socket number that is reused gets a new key. Blocks,
  // packets and waiting replies that carry the old key then fail Alive or the generation check and
  // are dropped.
  connections_[connection] = Connection{next_key_++, peer.empty() ? std::string("?") : peer};
}

void CoordinationServer::DataArrived(ConnectionId connection, std::span<const std::uint8_t> bytes) {
  // Data for a connection that was never registered, or that arrives after the stop, is dropped.
  // The key found here travels with the block as its generation.
  if (bytes.empty() || stop_drain_) return;
  ConnectionKey key = 0;
  {
    std::lock_guard lock(connections_mutex_);
    const auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    key = it->second.key;
  }
  // If copying the block fails, the failure is logged and the block is lost without waking the
  // drain.
  try {
    blocks_.p_QueueReceivedBlock(connection, key, bytes);
  } catch (const std::exception& e) {
    if (CoordinationChannel* ch = channel_.load()) {
      ch->LogError(std::string("Alocação memória para bloco recebido") + e.what());
    }
    return;
  }
  WakeDrain();
}

// A null timer means listening has not started or has stopped. When a drain is running, the wake
// timer is re-armed as a later check for the new block; otherwise a hand-over is posted now.
void CoordinationServer::WakeDrain() {
  if (!tmAcordar) return;
  if (DrainRunning()) {
    tmAcordar->SetEnabled(true);
    return;
  }
  tmAcordar->SetEnabled(false);
  HandOverDrain();
}

// This resumes a reply that was left half sent. The entry is removed when the connection was
// replaced or every byte has gone out, and it is finished outside output_mutex_ because
// FinishWaitingReply logs, may close the connection and wakes the drain.
void CoordinationServer::ReadyToSend(ConnectionId connection) {
  std::optional<WaitingReply> finished;
  {
    std::lock_guard lock(output_mutex_);
    const auto it = waiting_.find(connection);
    if (it == waiting_.end()) return;
    WaitingReply& w = it->second;
    const bool alive = Alive(connection, w.packet.key);
    if (alive) w.done = SendWhileTaken(connection, w.bytes, w.done);
    if (alive && w.done < w.bytes.size()) return;
    finished = std::move(w);
    waiting_.erase(it);
  }
  FinishWaitingReply(*finished, finished->done == finished->bytes.size());
}

// The connection, its partial packet and its ready packets all go under connections_mutex_ and
// then ready_mutex_, the same order AssembleNextBlock uses. Its queued blocks stay in blocks_
// until AssembleNextBlock discards them by generation.
void CoordinationServer::ConnectionClosed(ConnectionId connection) {
  ConnectionKey key = 0;
  {
    std::lock_guard lock(connections_mutex_);
    const auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    key = it->second.key;
    connections_.erase(it);
    assembler_.p_DropPartialPacket(key);
    std::lock_guard ready_lock(ready_mutex_);
    std::erase_if(ready_, [key](const ReadyPacket& p) { return p.key == key; });
  }
  std::optional<WaitingReply> dropped;
  {
    std::lock_guard lock(output_mutex_);
    const auto it = waiting_.find(connection);
    // A waiting reply is finished as not sent, so it is audited and its connection released. Alive
    // is now false, so no close is attempted.
    if (it != waiting_.end() && it->second.packet.key == key) {
      dropped = std::move(it->second);
      waiting_.erase(it);
    }
  }
  if (dropped) FinishWaitingReply(*dropped, false);
}

// The flag is set first so that DataArrived and the drain loops stop. Hand-overs end before the
// queues are cleared, and channel_ is nulled last because a drain being waited for still uses it.
void CoordinationServer::ListeningStopped() {
  stop_drain_ = true;
  tmAcordar.reset();
  tmEnvio.reset();
  EndHandovers();
  blocks_.Clear();
  {
    std::lock_guard lock(ready_mutex_);
    ready_.clear();
  }
  {
    std::lock_guard lock(output_mutex_);
    waiting_.clear();
  }
  channel_ = nullptr;
}

std::size_t CoordinationServer::WaitingReplies() const {
  std::lock_guard lock(output_mutex_);
  return waiting_.size();
}

std::size_t CoordinationServer::Connections() const {
  std::lock_guard lock(connections_mutex_);
  return connections_.size();
}

// Only hand-overs whose Finished() is false are counted, each read under its own mutex.
std::size_t CoordinationServer::Handovers() const {
  std::lock_guard lock(handovers_mutex_);
  return static_cast<std::size_t>(
      std::count_if(handovers_.begin(), handovers_.end(), [](const std::shared_ptr<Handover>& h) {
        std::lock_guard h_lock(h->mutex);
        return !h->Finished();
      }));
}

// ---- Hand-over and wake timer ----

void CoordinationServer::HandOverDrain() {
  // Finished hand-overs are pruned here. A pending one will take everything queued when it starts,
  // so posting another would only add an empty drain; a running one does not prevent a new post.
  std::lock_guard lock(handovers_mutex_);
  bool waiting = false;
  std::erase_if(handovers_, [&waiting](const std::shared_ptr<Handover>& h) {
    std::lock_guard h_lock(h->mutex);
    waiting = waiting || h->state == Handover::State::kPending;
    return h->Finished();
  });
  // The drain of a hand-over not yet begun takes whatever is queued when it begins.
  if (waiting) return;
  auto handover = std::make_shared<Handover>();
  if (!PostDrain(handover)) return;
  handovers_.push_back(std::move(handover));
  ++handovers_posted_;
}

// Has the main thread run the drain; false (and the hand-over cancelled) when it has no loop.
bool CoordinationServer::PostDrain(const std::shared_ptr<Handover>& handover) {
  // Without a main loop the hand-over is marked cancelled and is never stored in handovers_.
  platform::MessageLoop* main = platform::MessageLoop::Main();
  if (main == nullptr) {
    std::lock_guard lock(handover->mutex);
    handover->state = Handover::State::kCancelled;
    return false;
  }
  // The task reads the state and moves it to kRunning under the same lock EndHandovers uses to
  // cancel, so a hand-over is either cancelled or run, never both. kDone and notify_all release
  // any WaitForDrain caller.
  main->Post([this, handover] {
    {
      std::lock_guard lock(handover->mutex);
      if (handover->state == Handover::State::kCancelled) return;
      handover->state = Handover::State::kRunning;
    }
    ProcessQueue();
    std::lock_guard lock(handover->mutex);
    handover->state = Handover::State::kDone;
    handover->cv.notify_all();
  });
  return true;
}

void CoordinationServer::WaitForDrain(Handover& handover) {
  std::unique_lock lock(handover.mutex);
  handover.cv.wait(lock, [&] { return handover.Finished(); });
}

// A drain not yet begun when the server stops is cancelled; one that runs on the main thread is
// waited for, since it still uses the channel. On the main thread a running drain is the
// caller's own (the stop came from inside it).
void CoordinationServer::EndHandovers() {
  // The list is swapped out under the lock, so the waits below do not hold handovers_mutex_ and
  // block HandOverDrain callers.
  std::vector<std::shared_ptr<Handover>> all;
  {
    std::lock_guard lock(handovers_mutex_);
    all.swap(handovers_);
  }
  for (const std::shared_ptr<Handover>& h : all) {
    std::lock_guard lock(h->mutex);
    if (h->state == Handover::State::kPending) {
      h->state = Handover::State::kCancelled;
      h->cv.notify_all();
    }
  }
  // On the main thread a running hand-over is this call's own caller, and waiting for it would
  // never return.
  if (platform::MessageLoop::IsMainThread()) return;
  for (const std::shared_ptr<Handover>& h : all) WaitForDrain(*h);
}

// Each tick disables the timer, so it fires again only after WakeDrain re-arms it. Ready packets
// count even when their connection is busy, which may post a drain that finds nothing to serve.
void CoordinationServer::tmAcordarTimer() {
  try {
    tmAcordar->SetEnabled(false);
    bool ready = false;
    {
      std::lock_guard lock(ready_mutex_);
      ready = !ready_.empty();
    }
    if (blocks_.f_BlocksQueued() || ready) HandOverDrain();
  } catch (const std::exception& e) {
    if (CoordinationChannel* ch = channel_.load()) {
      ch->LogError(std::string("tmAcordarTimer:") + e.what());
    }
  }
}

// ---- The drain (main thread) ----

void CoordinationServer::ProcessQueue() {
  // Inside a running drain's message processing: that drain's loop takes the work.
  if (drain_depth_ > 0) return;
  // drain_depth_ makes ProcessQueue return at once when it is reached from inside ServeOthers. A
  // pass drains and lingers, then checks ServableWork again after lowering the depth; work that
  // arrived while the pass was ending gets another pass. After a failed pass that leaves work,
  // PostWake asks the window loop for a new hand-over instead of looping here.
  for (;;) {
    ++drain_depth_;
    bool failed = false;
    try {
      do {
        while (!stop_drain_ && DrainStep()) {
        }
      } while (LingerForWork());
    } catch (...) {
      // The drain ends quietly; what is left is handed over again.
      failed = true;
    }
    --drain_depth_;
    // Blocks that arrived while the drain was ending found it still running and were left to it.
    if (stop_drain_ || !ServableWork()) return;
    if (failed) break;
  }
  PostWake();
}

// On the main thread of the service mode, a drain that runs out of work stays a moment: the next
// request of a busy peer usually arrives within it, and is then served without the window's
// thread waking this one (a thread woken per transaction costs more than the transaction). The
// window's own thread never waits here: it is the one that reads the requests.
bool CoordinationServer::LingerForWork() {
  // This spins with yield until drain_linger_ has passed, returning true as soon as servable work
  // appears.
  if (window_loop_ == nullptr || window_loop_->OnOwnerThread()) return false;
  const auto until = std::chrono::steady_clock::now() + drain_linger_;
  while (!stop_drain_) {
    if (ServableWork()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return false;
}

// Ready packets of busy connections do not count, because TakeReady would skip them. Counting them
// would keep ProcessQueue passing over work it cannot take. busy_ is guarded by ready_mutex_.
bool CoordinationServer::ServableWork() {
  if (blocks_.f_BlocksQueued()) return true;
  std::lock_guard lock(ready_mutex_);
  return std::any_of(ready_.begin(), ready_.end(),
                     [&](const ReadyPacket& p) { return busy_.count(p.key) == 0; });
}

void CoordinationServer::PostWake() {
  if (window_loop_ == nullptr) return;
  window_loop_->Post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired() && !stop_drain_) WakeDrain();
  });
}

// The budget is the number of blocks plus ready packets at entry. For example, with two blocks and
// one packet at most three steps run, so a nested serve ends even if peers keep sending. The
// transaction in progress keeps its own connection busy, so that connection's next packets wait.
void CoordinationServer::ServeOthers() {
  std::size_t budget = blocks_.Size();
  {
    std::lock_guard lock(ready_mutex_);
    budget += ready_.size();
  }
  ++drain_depth_;
  try {
    while (budget-- > 0 && !stop_drain_ && DrainStep()) {
    }
  } catch (const std::exception& e) {
    // The waiting transaction goes on; what failed is logged as a transaction's failure is.
    if (CoordinationChannel* ch = channel_.load()) {
      ch->LogError(std::string("p_ExecutaRespostaTransacao(") + e.what() + ")");
    }
  }
  --drain_depth_;
}

// Complete packets are served before more blocks are assembled. A block that completes no packet
// still counts as progress.
bool CoordinationServer::DrainStep() {
  ReadyPacket packet;
  if (TakeReady(&packet)) {
    p_ExecutaRespostaTransacao(packet);
    return true;
  }
  return AssembleNextBlock();
}

// Takes the oldest block into its connection's packet; false when no block is queued.
bool CoordinationServer::AssembleNextBlock() {
  // Each block is checked against the current key of its socket number. One block can complete
  // zero or several packets, each queued with the peer name known now.
  std::optional<ReceivedBlock> block = blocks_.p_TiraBlocoDaLista();
  if (!block) return false;
  std::lock_guard lock(connections_mutex_);
  const auto it = connections_.find(block->socket);
  // A block of a connection that has closed since goes with it.
  if (it == connections_.end() || it->second.key != block->generation) return true;
  std::vector<AssembledPacket> packets =
      assembler_.f_AssemblePacket(block->generation, block->bytes);
  std::lock_guard ready_lock(ready_mutex_);
  for (AssembledPacket& p : packets) {
    ready_.push_back(ReadyPacket{block->socket, block->generation, it->second.peer, std::move(p)});
  }
  return true;
}

// The oldest complete packet of a connection that is not being served.
bool CoordinationServer::TakeReady(ReadyPacket* out) {
  // Skipping busy keys runs one transaction at a time per connection and keeps its packets in
  // order, while other connections go ahead.
  std::lock_guard lock(ready_mutex_);
  for (auto it = ready_.begin(); it != ready_.end(); ++it) {
    if (busy_.count(it->key) != 0) continue;
    *out = std::move(*it);
    ready_.erase(it);
    return true;
  }
  return false;
}

// ---- One transaction ----

void CoordinationServer::p_ExecutaRespostaTransacao(const ReadyPacket& packet) {
  // Marking the key busy stops TakeReady, including within ServeOthers, from starting this
  // connection's next packet while this one is running.
  CoordinationChannel* channel = channel_.load();
  if (channel == nullptr) return;
  {
    std::lock_guard lock(ready_mutex_);
    busy_.insert(packet.key);
  }
  bool release = true;
  try {
    bool close_after = false;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(under_way_mutex_);
      id = next_under_way_++;
      under_way_.emplace(id, TransactionName(packet));
    }
    // On any exit, exceptions included, Ended removes the entry from under_way_, so
    // CutTransactionLines lists only transactions still running.
    struct Ended {
      CoordinationServer* server;
      std::uint64_t id;
      ~Ended() {
        std::lock_guard lock(server->under_way_mutex_);
        server->under_way_.erase(id);
      }
    } ended{this, id};
    // While the channel is closing, no reply is sent and sent stays false, so the audit records
    // the reply as not sent.
    const Reply reply = Answer(packet, &close_after);
    bool sent = false;
    if (!channel->Closing()) {
      switch (p_TransmiteRespostaTransacao(packet, reply, close_after)) {
        case SendOutcome::kSent:
          sent = true;
          break;
        case SendOutcome::kWaiting:
          // The connection stays busy until the rest is out (FinishWaitingReply).
          release = false;
          break;
        case SendOutcome::kFailed:
          close_after = true;
          break;
      }
    }
    // Alive guards the close so that a newer connection on the same socket number is not closed by
    // mistake.
    if (release) {
      LogTransaction(packet, reply, sent);
      if (close_after && Alive(packet.socket, packet.key)) channel->CloseConnection(packet.socket);
    }
  } catch (const std::exception& e) {
    channel->LogError(std::string("p_ExecutaRespostaTransacao(") + e.what() + ")");
  }
  // The release comes after the catch, so a throwing transaction still frees its connection,
  // unless its reply is waiting.
  if (release) ReleaseConnection(packet.key);
}

void CoordinationServer::ReleaseConnection(ConnectionKey key) {
  std::lock_guard lock(ready_mutex_);
  busy_.erase(key);
}

Reply CoordinationServer::Answer(const ReadyPacket& packet, bool* close_after) {
  const std::uint16_t code = packet.packet.code;
  CoordinationChannel& channel = *channel_.load();
  // A bad length both gets an error reply and closes the connection; an unknown code gets an error
  // reply but keeps it. The request payload is everything after the header.
  if (!packet.packet.length_valid) {
    *close_after = true;
    return ErrorReply(code, kErrorInvalidData);
  }
  if (HandlerFor(code) == nullptr) {
    channel.LogError("Transação inválida (" + std::to_string(code) + ")");
    return ErrorReply(code, kErrorUnsupported);
  }
  Request request{code,
                  {packet.packet.bytes.begin() + kPacketHeaderSize, packet.packet.bytes.end()}};
  std::string error;
  if (RequestIsPacked(code) && !p_PackPayload(true, request.payload, &error)) {
    channel.LogError("Rotina de compactacao/descompactacao :" + error);
    return ErrorReply(code, kErrorDecompress);
  }
  return RunTransaction(ctx_, request);
}

// The audit trail: every transaction that changes something, and every refusal and error.
void CoordinationServer::LogTransaction(const ReadyPacket& packet, const Reply& reply, bool sent) {
  // Only successful, sent replies to codes that change no state go unlogged. A status other than
  // error is written as its single byte taken as a character.
  const bool failed = reply.status == kStatusError || !sent;
  if (!failed && !ChangesState(packet.packet.code)) return;
  std::string line = TransactionName(packet) + ": ";
  if (reply.status == kStatusError) {
    line += "erro " + std::to_string(ErrorCodeOf(reply));
  } else {
    line += std::string(1, static_cast<char>(reply.status));
  }
  if (!sent) line += " (resposta não enviada)";
  channel_.load()->LogAudit(line);
}

std::string CoordinationServer::TransactionName(const ReadyPacket& packet) {
  return "Transação " + std::to_string(packet.packet.code) + " de " + packet.peer;
}

std::vector<std::string> CoordinationServer::CutTransactionLines() const {
  std::lock_guard lock(under_way_mutex_);
  std::vector<std::string> lines;
  for (const auto& [id, name] : under_way_) lines.push_back(name + ": abandonada na parada");
  return lines;
}

// ---- The reply ----

CoordinationServer::SendOutcome CoordinationServer::p_TransmiteRespostaTransacao(
    const ReadyPacket& packet, const Reply& reply, bool close_after) {
  // If packing the reply fails, the error is logged and the unpacked payload is sent anyway. The
  // Alive check and the first send share output_mutex_ with ReadyToSend and tmEnvioTimer, so bytes
  // from two senders never interleave on one socket.
  CoordinationChannel& channel = *channel_.load();
  std::vector<std::uint8_t> payload = reply.payload;
  std::string error;
  if (ReplyIsPacked(reply.code) && !p_PackPayload(false, payload, &error)) {
    channel.LogError("Rotina de compactacao/descompactacao :" + error);
  }
  std::vector<std::uint8_t> bytes = EncodePacket(reply.code, reply.status, payload);
  {
    std::lock_guard lock(output_mutex_);
    if (stop_drain_ || !Alive(packet.socket, packet.key)) return SendOutcome::kFailed;
    const std::size_t done = SendWhileTaken(packet.socket, bytes, 0);
    if (done == bytes.size()) return SendOutcome::kSent;
    // The unsent rest is kept per socket, with first_try_ms as the start of the kSendLimitMs
    // deadline. The timer is armed after the lock is released.
    WaitingReply& w = waiting_[packet.socket];
    w.packet = packet;
    w.reply = reply;
    w.bytes = std::move(bytes);
    w.done = done;
    w.first_try_ms = platform::CurrentClock().MonotonicMs();
    w.close_after = close_after;
  }
  ArmSendTimer();
  return SendOutcome::kWaiting;
}

// Sending stops at the first result of zero or less. For example, a 10-byte reply that sends 6 and
// then 0 returns 6, and the next call resumes at offset 6.
std::size_t CoordinationServer::SendWhileTaken(ConnectionId socket,
                                               std::span<const std::uint8_t> bytes,
                                               std::size_t done) {
  while (done < bytes.size()) {
    const int n = f_SendData(socket, bytes.subspan(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The timer belongs to the window's thread; a drain on another thread has it started there.
void CoordinationServer::ArmSendTimer() {
  // On another thread, enabling the timer is posted to the window loop, and the expired weak
  // pointer stops it once the server is gone.
  if (window_loop_ == nullptr) return;
  if (window_loop_->OnOwnerThread()) {
    if (tmEnvio) tmEnvio->SetEnabled(true);
    return;
  }
  window_loop_->Post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired() && tmEnvio) tmEnvio->SetEnabled(true);
  });
}

void CoordinationServer::tmEnvioTimer() {
  std::vector<std::pair<WaitingReply, bool>> finished;  // (reply, sent)
  {
    std::lock_guard lock(output_mutex_);
    const std::uint64_t now = platform::CurrentClock().MonotonicMs();
    // A reply stays only while its connection is alive, bytes remain and kSendLimitMs has not
    // passed since its first try. Otherwise it is finished as sent or unsent outside the lock, and
    // the timer is stopped once none wait.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      WaitingReply& w = it->second;
      const bool alive = Alive(it->first, w.packet.key);
      if (alive) w.done = SendWhileTaken(it->first, w.bytes, w.done);
      const bool sent = w.done == w.bytes.size();
      if (alive && !sent && now - w.first_try_ms < kSendLimitMs) {
        ++it;
        continue;
      }
      finished.emplace_back(std::move(w), sent);
      it = waiting_.erase(it);
    }
    if (waiting_.empty() && tmEnvio) tmEnvio->SetEnabled(false);
  }
  for (const auto& [w, sent] : finished) FinishWaitingReply(w, sent);
}

void CoordinationServer::FinishWaitingReply(const WaitingReply& waiting, bool sent) {
  CoordinationChannel* channel = channel_.load();
  if (channel == nullptr) return;
  const ReadyPacket& packet = waiting.packet;
  LogTransaction(packet, waiting.reply, sent);
  // An unsent reply closes its connection, as does a requested close, but only if the socket still
  // holds the same connection.
  if ((!sent || waiting.close_after) && Alive(packet.socket, packet.key)) {
    channel->CloseConnection(packet.socket);
  }
  ReleaseConnection(packet.key);
  bool more = false;
  {
    std::lock_guard lock(ready_mutex_);
    // Packets of this connection were skipped by ServableWork while it was busy, so no drain may
    // be left to serve them; the wake provides one.
    more = std::any_of(ready_.begin(), ready_.end(),
                       [&](const ReadyPacket& p) { return p.key == packet.key; });
  }
  if (more || blocks_.f_BlocksQueued()) WakeDrain();
}

// An exception from Send is logged and turned into -1, which ends SendWhileTaken's loop.
int CoordinationServer::f_SendData(ConnectionId socket, std::span<const std::uint8_t> bytes) {
  try {
    return channel_.load()->Send(socket, bytes);
  } catch (const std::exception& e) {
    channel_.load()->LogError("Exceção transmite dados. Socket " + std::to_string(socket) +
                              e.what());
    return -1;
  }
}

// The same socket number with a different key is a later connection, so it counts as not alive.
bool CoordinationServer::Alive(ConnectionId socket, ConnectionKey key) const {
  std::lock_guard lock(connections_mutex_);
  const auto it = connections_.find(socket);
  return it != connections_.end() && it->second.key == key;
}

}  // namespace monitor
