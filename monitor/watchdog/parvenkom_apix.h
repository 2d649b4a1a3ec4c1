// TParvenkomAPIX: the monitor's handle on the product's client control, one per self-test.
//
// Creating it loads the control's library from the monitor's folder by absolute path (the class
// must be registered), asks the library's factory for the control and keeps the default
// interface for every later call. Every property access and method call throws EOleError when
// the control reports a failure of the call itself; result codes are returned. Created, used and
// destroyed on one thread; CancelaOperacao may come in from a timer of that thread while a call
// runs (the control pumps the thread's messages).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "monitor/watchdog/control_abi.h"
#include "platform/core/exception.h"
#include "platform/os/library.h"

namespace monitor {

inline constexpr const char* kControlClassIdText = "{26832664-F5C5-11D6-9FA2-0040332DD3CE}";
inline constexpr const char* kControlInterfaceId = "{26832662-F5C5-11D6-9FA2-0040332DD3CE}";
inline constexpr const char* kControlEventInterfaceId = "{26832663-F5C5-11D6-9FA2-0040332DD3CE}";
inline constexpr const char* kControlLibraryName = "ParvenkomApiXControl.OCX";

// A failed call of the control, or a control that cannot be created.
class EOleError : public platform::Exception {
 public:
  EOleError(std::int32_t status, const std::string& message)
      : platform::Exception(message), status_(status) {}
  std::int32_t Status() const { return status_; }

 private:
  std::int32_t status_;
};

class TParvenkomAPIX {
 public:
  // library_folder: where the control's library is taken from (the monitor's folder).
  explicit TParvenkomAPIX(const std::string& library_folder);
  ~TParvenkomAPIX();
  TParvenkomAPIX(const TParvenkomAPIX&) = delete;
  TParvenkomAPIX& operator=(const TParvenkomAPIX&) = delete;

  // The absolute path the library was loaded from.
  const std::string& LibraryPath() const { return library_path_; }
  // Looked at while a call runs (each time the control runs the thread's messages): once it is
  // true, the running call is cancelled as CancelaOperacao does, so that a stop never waits for it.
  void SetStopRequested(std::function<bool()> stop_requested) {
    stop_requested_ = std::move(stop_requested);
  }

  void SetNomeModulo(const std::string& value);
  void SetVersaoModuloCliente(const std::string& value);
  void SetRecarregaConfig(bool value);
  void SetIdConsulta(std::int32_t value);
  std::int32_t IdArquivo();

  std::int32_t F_AbreSessao(const std::string& Contexto, const std::string& Usuario,
                            const std::string& Senha);
  std::int32_t F_ADICIONAARQUIVO(const std::string& Arquivo, const std::string& Descricao,
                                 const std::string& Origem, const std::string& Destino,
                                 std::int32_t p5, std::int32_t p6, std::int32_t p7, std::int16_t p8,
                                 std::int16_t p9, std::int32_t p10, std::int32_t p11);
  std::int32_t F_CONSULTAARQUIVOS(const std::string& Destino, const std::string& Origem,
                                  const std::string& Nome, std::int32_t p4, std::int32_t p5,
                                  std::int32_t p6, double p7, double p8, std::int16_t p9,
                                  std::int32_t p10, std::int16_t p11, std::int32_t p12,
                                  std::int32_t p13, double p14, double p15, std::int32_t p16,
                                  std::int16_t p17, std::int32_t p18, std::int16_t p19,
                                  std::int32_t p20, std::int32_t p21);
  std::int32_t F_OBTEMARQUIVO(std::int32_t IdArquivo, const std::string& Pasta);
  std::int32_t F_REMOVEARQUIVO(std::int32_t IdArquivo);
  std::int32_t F_FechaSessao();
  void CancelaOperacao();

 private:
  // PvxHost::pump; context is the wrapper.
  static void PumpMessages(void* context, std::uint32_t wait_ms);
  void Check(std::int32_t status, const char* what) const;
  void SetProperty(std::int32_t dispid, const PvxValue& value, const char* name);

  std::string library_path_;
  platform::LoadedLibrary library_;
  PvxHost host_{};
  PvxControl* control_ = nullptr;
  std::function<bool()> stop_requested_;
};

}  // namespace monitor
