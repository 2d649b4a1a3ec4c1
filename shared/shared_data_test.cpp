// The shared data: error table, product constants and configuration records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "platform/core/text.h"
#include "shared/config_records.h"
#include "shared/error_table.h"
#include "shared/product_constants.h"

namespace shared {
namespace {

// Counts bytes after conversion to Windows-1252, where each character is one byte; "ê" takes two
// bytes in UTF-8 but one here.
std::size_t Cp1252Length(std::string_view utf8) { return platform::Utf8ToCp1252(utf8).size(); }

// Valid codes are exactly 1 to 174: 0, 175, negatives and kCallerSuppliedTextCode have no text,
// and the pairs 10/11 and 24/25 share one text.
TEST(ErrorTableTest, HoldsCodesOneTo174) {
  EXPECT_EQ(ErrorMessageTable.size(), 174u);
  EXPECT_FALSE(ErrorMessageText(0).has_value());
  EXPECT_FALSE(ErrorMessageText(175).has_value());
  EXPECT_FALSE(ErrorMessageText(kCallerSuppliedTextCode).has_value());
  EXPECT_FALSE(ErrorMessageText(-1).has_value());
  EXPECT_EQ(ErrorMessageText(1), "Erro Conexão não efetuada");
  EXPECT_EQ(ErrorMessageText(3), "Erro Transação Inválida (não suportada)");
  EXPECT_EQ(ErrorMessageText(46), "Erro - Gerenciamento Service nao disponível");
  EXPECT_EQ(ErrorMessageText(76), "A Pasta definida para para recepção do arquivo é inválida");
  EXPECT_EQ(ErrorMessageText(173),
            "Erro - O tipo de criptografia exigida não foi utilizada na geração do arquivo");
  EXPECT_EQ(ErrorMessageText(174), "Erro - Gravação registro dados protocolo");
  EXPECT_EQ(ErrorMessageText(10), ErrorMessageText(11));
  EXPECT_EQ(ErrorMessageText(24), ErrorMessageText(25));
}

TEST(ErrorTableTest, TextsFitEightyWindows1252Bytes) {
  std::size_t longest = 0;
  int longest_code = 0;
  for (int code = 1; code <= kErrorTableSize; ++code) {
    SCOPED_TRACE(code);
    const std::string_view text = *ErrorMessageText(code);
    ASSERT_FALSE(text.empty());
    const std::string bytes = platform::Utf8ToCp1252(text);
    // A character with no Windows-1252 form comes out as '?', so more '?' after conversion than
    // before marks such a character.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '?'),
              std::count(text.begin(), text.end(), '?'))
        << "a character without a Windows-1252 form";
    // Every text must fit kErrorTextCapacity bytes; the checks after the loop pin code 132 as the
    // longest, at 79 bytes.
    EXPECT_LE(bytes.size(), kErrorTextCapacity);
    if (bytes.size() > longest) {
      longest = bytes.size();
      longest_code = code;
    }
  }
  EXPECT_EQ(longest_code, 132);
  EXPECT_EQ(longest, 79u);
}

TEST(ErrorTableTest, Code54KeepsItsTrailingBlankInAShortString) {
  const std::string_view text = *ErrorMessageText(54);
  EXPECT_EQ(text, "Erro - Transferência arquivo ");
  EXPECT_EQ(Cp1252Length(text), 29u);
  // The field is one length byte followed by kErrorTextCapacity text bytes: WriteShortString puts
  // 29 in [0] and the kept trailing blank lands at [29], so a file name appended after reading
  // back forms one sentence.
  std::array<std::uint8_t, kErrorTextCapacity + 1> field{};
  platform::WriteShortString(text, kErrorTextCapacity, field);
  EXPECT_EQ(field[0], 29);
  EXPECT_EQ(field[29], ' ');
  EXPECT_EQ(platform::ReadShortString(field, kErrorTextCapacity) + "x.dat",
            "Erro - Transferência arquivo x.dat");
}

TEST(ProductConstantsTest, StartValuesAndOverwrites) {
  ProductConstantsData& c = ProductConstants();
  EXPECT_EQ(c.ProductCode, "PARVENKOM");
  EXPECT_EQ(c.DefaultServerPort, "50000");
  EXPECT_EQ(c.DefaultMonitorPort, "50001");
  EXPECT_EQ(c.Reserved3, "");
  EXPECT_EQ(c.MailerExeName, "Quirell.Exe");
  EXPECT_EQ(c.ClientLhsName, "PavrixCl.LHS");

  // ProductConstants() is process-wide, so the overwritten value is put back before the test ends;
  // otherwise later tests would read it.
  const std::string saved = c.MonitorIniName;
  c.MonitorIniName = "/etc/pavrix/other.ini";
  EXPECT_EQ(ProductConstants().MonitorIniName, "/etc/pavrix/other.ini");  // every reader sees it
  c.MonitorIniName = saved;

  // ServiceNames() is a record of its own, separate from ProductConstants().
  EXPECT_EQ(ServiceNames().ServerServiceName, "Parvenkom");
  EXPECT_EQ(ServiceNames().MonitorServiceName, "ParvenMon");
}

TEST(ProductConstantsTest, NameTables) {
  EXPECT_EQ(ServiceStateName(0), "Não Instalado");
  EXPECT_EQ(ServiceStateName(4), "Ativo");
  EXPECT_EQ(ServiceStateName(7), "Em pausa");
  EXPECT_FALSE(ServiceStateName(8).has_value());  // no name outside 0 to 7
  EXPECT_FALSE(ServiceStateName(-1).has_value());
  EXPECT_EQ(FatalErrorTexts[8], "||||");
  EXPECT_EQ(FatalErrorTexts[11], " not found");
  EXPECT_EQ(FatalErrorTexts[12], "");
  EXPECT_EQ(TemplateTags.front(), "[Titulo]");
  EXPECT_EQ(TemplateTags[26], "[VrsServ]");
  EXPECT_EQ(TemplateTags.back(), "[CabComentarios]");
  EXPECT_EQ(CommentLineTags.front(), "[LinhaComentario1]");
  EXPECT_EQ(CommentLineTags.back(), "[LinhaComentario20]");
  EXPECT_EQ(ComparisonNames.back(), "Entre");
  EXPECT_EQ(DataFileExtensions[6], ".est");
  EXPECT_EQ(FieldTypeNames[11], "NUMEROPROTOCOLO");
}

TEST(ConfigRecordsTest, CopiesAreIndependentAndShortFieldsAreCut) {
  T_RegCfgServidor a;
  a.Tabelas[0] = std::string(70, 'T');
  a.DiretorioArquivos.Path = std::string(130, 'p');
  a.DiretorioArquivos.Flag = 1;
  // Assignments cut to each field's capacity: 70 characters become 60 in Tabelas[0], and 130
  // become 128 in the path.
  EXPECT_EQ(a.Tabelas[0].str().size(), 60u);
  EXPECT_EQ(a.DiretorioArquivos.Path.str().size(), 128u);
  // Changing the copy leaves the original's 60 Ts intact and makes the two records compare
  // unequal.
  T_RegCfgServidor b = a;
  b.Tabelas[0] = "ARQUIVOS";
  EXPECT_EQ(a.Tabelas[0].str(), std::string(60, 'T'));
  EXPECT_NE(a, b);

  T_RegCfgMonitor m;
  m.SenhaLogon = "x";
  T_RegCfgMonitor copy = m;
  m.SenhaLogon = "y";
  EXPECT_EQ(copy.SenhaLogon, "x");
  EXPECT_TRUE(copy.MensagemExtra.empty());
}

TEST(ConfigRecordsTest, YesNoFieldsAreSim) {
  // Only the whole word "SIM", in any letter case, counts; "S", "SIMM", "" and "NAO" do not.
  EXPECT_TRUE(IsSim("SIM"));
  EXPECT_TRUE(IsSim("sim"));
  EXPECT_TRUE(IsSim("Sim"));
  EXPECT_FALSE(IsSim("S"));
  EXPECT_FALSE(IsSim("SIMM"));
  EXPECT_FALSE(IsSim(""));
  EXPECT_FALSE(IsSim("NAO"));
}

}  // namespace
}  // namespace shared
