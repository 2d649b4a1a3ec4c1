// The about box TfrSobre: its texts as plain data; a view draws them (qt/about_box_view.h).
#pragma once

#include <string>
#include <string_view>

namespace envmenu {

class TfrSobre {
 public:
  // ExePath: the program whose version the box shows.
  explicit TfrSobre(std::string ExePath);

  std::string Caption{"Sobre Menu de Usuários"};
  std::string ProductName{"Parvenkom - Menu de Configurações"};
  std::string lbVersao;
  std::string lbNotice{"Parvenkom - todos os direitos reservados."};
  std::string lbUrlQel;
  std::string btOk{"OK"};

  // Each activation sets the version text anew.
  void FormActivate();
  // Opens the address with the shell's default action; a failure is not reported.
  void lbUrlQelClick();

 private:
  std::string ExePath_;
};

}  // namespace envmenu
