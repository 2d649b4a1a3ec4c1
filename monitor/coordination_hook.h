// The seam between the coordination window and the coordination protocol.
//
// The window owns the listening socket: it accepts connections (refusing peers outside
// [TCPMonitor] ClientesPermitidos), reads whatever arrives and reports connection ends. A
// protocol plugs in by giving the window a CoordinationHandler; the window hands it a
// CoordinationChannel to answer through. Every call of either interface runs on the window's
// thread (the service thread as a service, the main thread otherwise), except that Send,
// CloseConnection, Closing and the logs may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace monitor {

// Connection ids are the socket handles of accepted connections; unique while the connection is
// open, reused after it closed (ConnectionClosed is always reported first).
using ConnectionId = int;

class CoordinationChannel {
 public:
  virtual ~CoordinationChannel() = default;
  // Sends bytes on the connection. The count the socket took (it may take only part: send the
  // rest later); negative when it took nothing (full for now, or the connection failed: a failed
  // connection is then reported by ConnectionClosed).
  virtual int Send(ConnectionId connection, std::span<const std::uint8_t> bytes) = 0;
  // Closes the connection gracefully (queued bytes are still sent). ConnectionClosed follows.
  virtual void CloseConnection(ConnectionId connection) = 0;
  // True once the user confirmed the end of an interactive monitor: send no more replies.
  virtual bool Closing() const = 0;
  // The monitor's log ("Erro >>> " is put in front of errors).
  virtual void LogError(const std::string& text) = 0;
  virtual void LogEvent(const std::string& text) = 0;
  // The audit trail of transactions, a dated file of its own beside the monitor's log.
  virtual void LogAudit(const std::string& text) = 0;
};

class CoordinationHandler {
 public:
  virtual ~CoordinationHandler() = default;
  // The port listens; channel stays valid until ListeningStopped has returned.
  virtual void ListeningStarted(CoordinationChannel& channel) = 0;
  // A peer that may be served has connected.
  virtual void ConnectionOpened(ConnectionId connection) = 0;
  // Bytes read from the connection (at most 8192 per call, in order). The span is valid only
  // during the call.
  virtual void DataArrived(ConnectionId connection, std::span<const std::uint8_t> bytes) = 0;
  // The connection can take more bytes after a Send that took less than it was given.
  virtual void ReadyToSend(ConnectionId /*connection*/) {}
  // The connection closed or failed; drop its partial packet.
  virtual void ConnectionClosed(ConnectionId connection) = 0;
  // The window ends: stop draining; the socket closes right after this returns.
  virtual void ListeningStopped() = 0;
};

}  // namespace monitor
