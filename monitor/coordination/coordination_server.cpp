// Sections: the hook's calls, the queue thread and the wake timer, the drain, one transaction,
// the reply.
#include "monitor/coordination/coordination_server.h"

#include <algorithm>
#include <exception>

#include "monitor/coordination/payload_codec.h"
#include "platform/core/clock.h"
#include "transport/socket/socket_link.h"

namespace monitor {

CoordinationServer::CoordinationServer(TransactionSettings settings) {
  ctx_.settings = std::move(settings);
  ctx_.stop_requested = [this] { return stop_drain_.load(); };
  ctx_.serve_others = [this] { ServeOthers(); };
}

CoordinationServer::~CoordinationServer() { ListeningStopped(); }

// ---- The hook ----

void CoordinationServer::ListeningStarted(CoordinationChannel& channel) {
  stop_drain_ = false;
  channel_ = &channel;
  tmAcordar = std::make_unique<platform::Timer>();
  tmAcordar->SetInterval(kWakeIntervalMs);
  tmAcordar->OnTimer = [this] { tmAcordarTimer(); };
  tmAcordar->SetEnabled(true);
}

void CoordinationServer::ConnectionOpened(ConnectionId connection) {
  const std::string peer = transport::TSocketLink::PeerAddress(connection);
  std::lock_guard lock(connections_mutex_);
  connections_[connection] = Connection{next_key_++, peer.empty() ? std::string("?") : peer};
}

void CoordinationServer::DataArrived(ConnectionId connection, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || stop_drain_) return;
  ConnectionKey key = 0;
  {
    std::lock_guard lock(connections_mutex_);
    const auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    key = it->second.key;
  }
  try {
    blocks_.p_QueueReceivedBlock(connection, key, bytes);
  } catch (const std::exception& e) {
    if (CoordinationChannel* ch = channel_.load()) {
      ch->LogError(std::string("Alocação memória para bloco recebido") + e.what());
    }
    return;
  }
  if (!tmAcordar) return;
  if (DrainRunning()) {
    tmAcordar->SetEnabled(true);
    return;
  }
  tmAcordar->SetEnabled(false);
  StartQueueThread();
}

void CoordinationServer::ConnectionClosed(ConnectionId connection) {
  std::lock_guard lock(connections_mutex_);
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  const ConnectionKey key = it->second.key;
  connections_.erase(it);
  assembler_.p_DropPartialPacket(key);
  std::lock_guard ready_lock(ready_mutex_);
  std::erase_if(ready_, [key](const ReadyPacket& p) { return p.key == key; });
}

void CoordinationServer::ListeningStopped() {
  stop_drain_ = true;
  tmAcordar.reset();
  ReapQueueThreads(true);
  blocks_.Clear();
  {
    std::lock_guard lock(ready_mutex_);
    ready_.clear();
  }
  channel_ = nullptr;
}

std::size_t CoordinationServer::Connections() const {
  std::lock_guard lock(connections_mutex_);
  return connections_.size();
}

std::size_t CoordinationServer::QueueThreads() const {
  std::lock_guard lock(threads_mutex_);
  return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(),
                                                [](const QueueThread& t) { return !t.Ended(); }));
}

// ---- Queue thread and wake timer ----

void CoordinationServer::StartQueueThread() {
  ReapQueueThreads(false);
  QueueThread t;
  t.handover = std::make_shared<Handover>();
  t.ended = std::make_shared<std::atomic<bool>>(false);
  if (platform::MessageLoop::IsMainThread()) {
    // The window lives on the main thread: a thread would only post back to it.
    PostDrain(t.handover);
  } else {
    t.thread = std::thread([this, handover = t.handover, ended = t.ended] {
      if (PostDrain(handover)) WaitForDrain(*handover);
      *ended = true;
    });
  }
  std::lock_guard lock(threads_mutex_);
  threads_.push_back(std::move(t));
}

// Has the main thread run the drain; false (and the hand-over cancelled) when it has no loop.
// A drain not yet begun when the server stops is cancelled; one that runs is waited for.
bool CoordinationServer::PostDrain(const std::shared_ptr<Handover>& handover) {
  platform::MessageLoop* main = platform::MessageLoop::Main();
  if (main == nullptr) {
    std::lock_guard lock(handover->mutex);
    handover->state = Handover::State::kCancelled;
    return false;
  }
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

bool CoordinationServer::QueueThread::Ended() const {
  if (thread.joinable()) return ended->load();
  std::lock_guard lock(handover->mutex);
  return handover->Finished();
}

void CoordinationServer::ReapQueueThreads(bool all) {
  std::vector<QueueThread> finished;
  {
    std::lock_guard lock(threads_mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (all) {
        std::lock_guard h(it->handover->mutex);
        if (it->handover->state == Handover::State::kPending) {
          it->handover->state = Handover::State::kCancelled;
          it->handover->cv.notify_all();
        }
      }
      if (all || it->Ended()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (QueueThread& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void CoordinationServer::tmAcordarTimer() {
  try {
    tmAcordar->SetEnabled(false);
    bool ready = false;
    {
      std::lock_guard lock(ready_mutex_);
      ready = !ready_.empty();
    }
    if (blocks_.f_BlocksQueued() || ready) StartQueueThread();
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
  ++drain_depth_;
  try {
    while (!stop_drain_ && DrainStep()) {
    }
  } catch (...) {
    // The drain ends quietly; what is left waits for the next wake.
  }
  --drain_depth_;
}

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
  } catch (...) {
  }
  --drain_depth_;
}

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
  CoordinationChannel* channel = channel_.load();
  if (channel == nullptr) return;
  busy_.insert(packet.key);
  struct Release {
    std::set<ConnectionKey>& busy;
    ConnectionKey key;
    ~Release() { busy.erase(key); }
  } release{busy_, packet.key};
  try {
    bool close_after = false;
    const Reply reply = Answer(packet, &close_after);
    bool sent = false;
    if (!channel->Closing()) {
      sent = p_TransmiteRespostaTransacao(packet.socket, packet.key, reply);
      if (!sent) close_after = true;
    }
    LogTransaction(packet, reply, sent);
    if (close_after && Alive(packet.socket, packet.key)) channel->CloseConnection(packet.socket);
  } catch (const std::exception& e) {
    channel->LogError(std::string("p_ExecutaRespostaTransacao(") + e.what() + ")");
  }
}

Reply CoordinationServer::Answer(const ReadyPacket& packet, bool* close_after) {
  const std::uint16_t code = packet.packet.code;
  CoordinationChannel& channel = *channel_.load();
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

void CoordinationServer::LogTransaction(const ReadyPacket& packet, const Reply& reply, bool sent) {
  std::string line =
      "Transação " + std::to_string(packet.packet.code) + " de " + packet.peer + ": ";
  if (reply.status == kStatusError) {
    line += "erro " + std::to_string(ErrorCodeOf(reply));
  } else {
    line += std::string(1, static_cast<char>(reply.status));
  }
  if (!sent) line += " (resposta não enviada)";
  channel_.load()->LogEvent(line);
}

// ---- The reply ----

bool CoordinationServer::p_TransmiteRespostaTransacao(ConnectionId socket, ConnectionKey key,
                                                      const Reply& reply) {
  CoordinationChannel& channel = *channel_.load();
  std::vector<std::uint8_t> payload = reply.payload;
  std::string error;
  if (ReplyIsPacked(reply.code) && !p_PackPayload(false, payload, &error)) {
    channel.LogError("Rotina de compactacao/descompactacao :" + error);
  }
  const std::vector<std::uint8_t> bytes = EncodePacket(reply.code, reply.status, payload);
  platform::Clock& clock = platform::CurrentClock();
  const std::uint64_t start = clock.MonotonicMs();
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stop_drain_ || !Alive(socket, key)) return false;
    const int n = f_SendData(socket, std::span<const std::uint8_t>(bytes).subspan(done));
    if (n > 0) done += static_cast<std::size_t>(n);
    if (done == bytes.size()) break;
    if (clock.MonotonicMs() - start >= kSendLimitMs) return false;
    if (n > 0) {
      platform::ProcessMessages();
    } else {
      platform::Delay(1);
    }
  }
  return true;
}

int CoordinationServer::f_SendData(ConnectionId socket, std::span<const std::uint8_t> bytes) {
  try {
    return channel_.load()->Send(socket, bytes);
  } catch (const std::exception& e) {
    channel_.load()->LogError("Exceção transmite dados. Socket " + std::to_string(socket) +
                              e.what());
    return -1;
  }
}

bool CoordinationServer::Alive(ConnectionId socket, ConnectionKey key) const {
  std::lock_guard lock(connections_mutex_);
  const auto it = connections_.find(socket);
  return it != connections_.end() && it->second.key == key;
}

}  // namespace monitor
