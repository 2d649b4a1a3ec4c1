/*
 * Wraps the client control that a shared library creates through its factory symbol, behind typed
 * methods. The constructor checks registration, loads the library from an absolute path, fills
 * host_ so the control can call PumpMessages, and keeps the control until the destructor releases
 * it and unloads the library. Each method passes its arguments as C strings or numbers to the
 * control's method table and routes the returned status through Check, which throws EOleError with
 * the control's last error text; function results come back through an out parameter.
 */
#include "monitor/watchdog/parvenkom_apix.h"

#include "platform/core/loop.h"
#include "platform/os/library.h"
#include "platform/os/registry.h"
#include "shared/com_helpers.h"
#include "shared/path_helpers.h"

namespace monitor {
namespace {

std::string HexStatus(std::int32_t status) {
  char text[16];
  // The status is shown as eight hex digits of its unsigned bits: 1 gives "00000001", -1 gives
  // "FFFFFFFF".
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace

// The thread's messages, then the stop: the running call is cancelled (again at every pump, until
// it returns), its status ignored as the cancel timer's would be.
void TParvenkomAPIX::PumpMessages(void* context, std::uint32_t wait_ms) {
  TParvenkomAPIX& self = *static_cast<TParvenkomAPIX*>(context);
  // wait_ms comes from the control: 0 asks for the pending messages only, any other value is
  // handed to platform::Delay whole.
  if (wait_ms == 0) {
    platform::ProcessMessages();
  } else {
    platform::Delay(wait_ms);
  }
  // The stop is checked after the pump, so a stop raised by the messages just run cancels the call
  // in this same pump; the cancel's status is ignored and it repeats at each later pump.
  if (self.stop_requested_ && self.stop_requested_() && self.control_ != nullptr) {
    (void)self.control_->methods->CancelaOperacao(self.control_);
  }
}

TParvenkomAPIX::TParvenkomAPIX(const std::string& library_folder) {
  // Fails before anything is loaded; every constructor failure throws PVX_E_CLASSNOTREG except the
  // factory's own.
  if (!shared::IsClassRegistered(kControlClassIdText)) {
    throw EOleError(PVX_E_CLASSNOTREG,
                    std::string("Classe não registrada: ") + kControlClassIdText);
  }
  const std::string folder =
      library_folder.empty() ? shared::AppDir() : shared::AddTrailingBackslash(library_folder);
  // A name in a given folder: ResolveLibraryPath finds it there without regard to case.
  library_path_ = platform::ResolveLibraryPath(shared::NativePath(folder + kControlLibraryName));
  // A relative or empty result of ResolveLibraryPath is refused before Load is tried.
  if (library_path_.empty() || library_path_.front() != '/') {
    throw EOleError(PVX_E_CLASSNOTREG, "Caminho do controle não é absoluto: " + library_path_);
  }
  if (!library_.Load(library_path_)) {
    throw EOleError(PVX_E_CLASSNOTREG,
                    "Não foi possível carregar " + library_path_ + ": " + library_.Error());
  }
  auto factory = reinterpret_cast<PvxCreateControlFn>(library_.Symbol(PVX_FACTORY_SYMBOL));
  if (factory == nullptr) {
    // A throwing constructor never runs the destructor, so each failure path after Load closes the
    // library itself.
    library_.Close();
    throw EOleError(PVX_E_CLASSNOTREG,
                    library_path_ + " não cria o controle (" + PVX_FACTORY_SYMBOL + " ausente)");
  }
  // host_ must be complete before the factory gets its address.
  host_.context = this;
  host_.pump = &TParvenkomAPIX::PumpMessages;
  const std::int32_t status = factory(kControlClassIdText, kControlInterfaceId, &host_, &control_);
  // A control of another ABI version is refused like a failed creation; a PVX_S_OK status with an
  // unusable control is reported as PVX_E_NOINTERFACE.
  if (status != PVX_S_OK || control_ == nullptr || control_->methods == nullptr ||
      control_->methods->abi_version != PVX_ABI_VERSION) {
    // Release is called only when a method table exists to call it through.
    if (control_ != nullptr && control_->methods != nullptr) control_->methods->Release(control_);
    control_ = nullptr;
    library_.Close();
    throw EOleError(status == PVX_S_OK ? PVX_E_NOINTERFACE : status,
                    "Não foi possível criar o controle " + std::string(kControlClassIdText) + " (" +
                        HexStatus(status) + ")");
  }
}

TParvenkomAPIX::~TParvenkomAPIX() {
  // Release comes before Close, since the control's code lives in the library being unloaded.
  if (control_ != nullptr) control_->methods->Release(control_);
  library_.Close();
}

void TParvenkomAPIX::Check(std::int32_t status, const char* what) const {
  if (status == PVX_S_OK) return;
  // The message joins the call's name, the control's last error text and the hex status, as in
  // "IdArquivo: text (00000001)".
  throw EOleError(status, std::string(what) + ": " + control_->methods->LastErrorText(control_) +
                              " (" + HexStatus(status) + ")");
}

void TParvenkomAPIX::SetProperty(std::int32_t dispid, const PvxValue& value, const char* name) {
  Check(control_->methods->SetProperty(control_, dispid, &value), name);
}

void TParvenkomAPIX::SetNomeModulo(const std::string& value) {
  // The text pointer is valid only for the duration of this call.
  SetProperty(PVX_DISPID_NOMEMODULO, PvxValue{PVX_TEXT, 0, value.c_str()}, "NomeModulo");
}

void TParvenkomAPIX::SetVersaoModuloCliente(const std::string& value) {
  SetProperty(PVX_DISPID_VERSAOMODULOCLIENTE, PvxValue{PVX_TEXT, 0, value.c_str()},
              "VersaoModuloCliente");
}

void TParvenkomAPIX::SetRecarregaConfig(bool value) {
  // true goes as -1 and false as 0, the OLE boolean convention.
  SetProperty(PVX_DISPID_RECARREGACONFIG, PvxValue{PVX_BOOL, value ? -1 : 0, nullptr},
              "RecarregaConfig");
}

void TParvenkomAPIX::SetIdConsulta(std::int32_t value) {
  SetProperty(PVX_DISPID_IDCONSULTA, PvxValue{PVX_INT32, value, nullptr}, "IdConsulta");
}

std::int32_t TParvenkomAPIX::IdArquivo() {
  PvxValue value{PVX_INT32, 0, nullptr};
  Check(control_->methods->GetProperty(control_, PVX_DISPID_IDARQUIVO, &value), "IdArquivo");
  // A success carrying a value of another type is still an error, thrown with PVX_E_TYPE.
  if (value.type != PVX_INT32) throw EOleError(PVX_E_TYPE, "IdArquivo: tipo inesperado");
  return value.number;
}

std::int32_t TParvenkomAPIX::F_AbreSessao(const std::string& Contexto, const std::string& Usuario,
                                          const std::string& Senha) {
  // result stays 0 unless the control sets it; a non-zero result is a code returned to the caller,
  // not thrown.
  std::int32_t result = 0;
  Check(control_->methods->F_AbreSessao(control_, Contexto.c_str(), Usuario.c_str(), Senha.c_str(),
                                        &result),
        "F_AbreSessao");
  return result;
}

std::int32_t TParvenkomAPIX::F_ADICIONAARQUIVO(
    const std::string& Arquivo, const std::string& Descricao, const std::string& Origem,
    const std::string& Destino, std::int32_t p5, std::int32_t p6, std::int32_t p7, std::int16_t p8,
    std::int16_t p9, std::int32_t p10, std::int32_t p11) {
  std::int32_t result = 0;
  Check(control_->methods->F_ADICIONAARQUIVO(control_, Arquivo.c_str(), Descricao.c_str(),
                                             Origem.c_str(), Destino.c_str(), p5, p6, p7, p8, p9,
                                             p10, p11, &result),
        "F_ADICIONAARQUIVO");
  return result;
}

std::int32_t TParvenkomAPIX::F_CONSULTAARQUIVOS(
    const std::string& Destino, const std::string& Origem, const std::string& Nome, std::int32_t p4,
    std::int32_t p5, std::int32_t p6, double p7, double p8, std::int16_t p9, std::int32_t p10,
    std::int16_t p11, std::int32_t p12, std::int32_t p13, double p14, double p15, std::int32_t p16,
    std::int16_t p17, std::int32_t p18, std::int16_t p19, std::int32_t p20, std::int32_t p21) {
  std::int32_t result = 0;
  Check(control_->methods->F_CONSULTAARQUIVOS(control_, Destino.c_str(), Origem.c_str(),
                                              Nome.c_str(), p4, p5, p6, p7, p8, p9, p10, p11, p12,
                                              p13, p14, p15, p16, p17, p18, p19, p20, p21, &result),
        "F_CONSULTAARQUIVOS");
  return result;
}

std::int32_t TParvenkomAPIX::F_OBTEMARQUIVO(std::int32_t IdArquivo, const std::string& Pasta) {
  std::int32_t result = 0;
  Check(control_->methods->F_OBTEMARQUIVO(control_, IdArquivo, Pasta.c_str(), &result),
        "F_OBTEMARQUIVO");
  return result;
}

std::int32_t TParvenkomAPIX::F_REMOVEARQUIVO(std::int32_t IdArquivo) {
  std::int32_t result = 0;
  Check(control_->methods->F_REMOVEARQUIVO(control_, IdArquivo, &result), "F_REMOVEARQUIVO");
  return result;
}

std::int32_t TParvenkomAPIX::F_FechaSessao() {
  std::int32_t result = 0;
  Check(control_->methods->F_FechaSessao(control_, &result), "F_FechaSessao");
  return result;
}

// Unlike the pump's cancel, this one throws when the control reports a failure.
void TParvenkomAPIX::CancelaOperacao() {
  Check(control_->methods->CancelaOperacao(control_), "CancelaOperacao");
}

}  // namespace monitor
