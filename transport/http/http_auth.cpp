// The authentication rounds of the HTTP client: Basic in one step, NTLM in two.
#include "platform/core/text.h"
#include "shared/system_helpers.h"
#include "shared/text_helpers.h"
#include "transport/http/qel_http.h"

namespace transport {
namespace {

// Lower-cases only the ASCII letters of the word that shared::ExtractWord returns for index 1, so
// "NTLM" and "Ntlm" both compare equal to "ntlm".
std::string FirstWordLower(const std::string& line) {
  std::string word = shared::ExtractWord(line, 1);
  for (char& ch : word) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
  return word;
}

}  // namespace

// Runs one round per call, counted in step_count. Round 0 picks a scheme, asks OnTraceAuthRequest
// for credentials and builds a Basic or NTLM type-1 value. Round 1 answers an NTLM challenge with
// type 3, and a third call ends in ProtocolError. After round 0, empty lines make it return false,
// while two lines or another scheme end in ProtocolError.
bool TQelHTTP::AuthenticateStep(std::vector<std::string>& lines, std::string& scheme,
                                TLoginRecord& login, int& step_count, std::string& auth_value,
                                const std::string& resource) {
  if (step_count > 0) {
    if (lines.empty()) return false;
    if (lines.size() != 1 || FirstWordLower(lines[0]) != scheme) {
      ProtocolError("HTTP", StatusText, StatusCode);
    }
  }
  switch (step_count) {
    case 0: {
      if (!ChooseAuthScheme(lines, scheme)) ProtocolError("HTTP", StatusText, StatusCode);
      if (!OnTraceAuthRequest) ProtocolError("HTTP", StatusText, StatusCode);
      bool ok = false;
      // A StatusCode of 407 tells the callback the request is for the proxy; the resource handed
      // over is the first ':'-separated field of resource.
      OnTraceAuthRequest(*this, login.User, login.Password, login.Domain,
                         shared::ExtractField(resource, 1, ':'), StatusCode == 407, ok);
      if (!ok) ProtocolError("HTTP", StatusText, StatusCode);
      auth_value = scheme == "basic" ? BasicAuthHeader(login.User, login.Password)
                                     : NtlmType1Header(login.Domain);
      break;
    }
    case 1: {
      // Only NTLM has a second round, so a Basic value refused again ends here.
      if (scheme != "ntlm") ProtocolError("HTTP", StatusText, StatusCode);
      // Drops the first five characters, the "NTLM " already matched by the scheme check, and
      // trims the rest; a bare "NTLM" leaves an empty challenge, which CheckType2 rejects.
      const std::string challenge =
          shared::TrimSpaces(lines[0].size() > 5 ? lines[0].substr(5) : std::string());
      auth_value = NtlmType3Header(challenge, login.User, login.Password, login.Domain);
      break;
    }
    default:
      ProtocolError("HTTP", StatusText, StatusCode);
  }
  ++step_count;
  return true;
}

bool TQelHTTP::ChooseAuthScheme(const std::vector<std::string>& lines, std::string& scheme) {
  std::size_t index = 0;
  if (!scheme.empty()) {
    // With a scheme already chosen, the search starts at the line offering it; if no line does,
    // index stays past the end and the result is false.
    index = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (FirstWordLower(lines[i]) == scheme) {
        index = i;
        break;
      }
    }
  }
  for (std::size_t i = index; i < lines.size(); ++i) {
    const std::string word = FirstWordLower(lines[i]);
    // The spaces around each name make only whole words match, so a word such as "basi" is
    // skipped.
    if (word.empty() || std::string(" basic ntlm ").find(" " + word + " ") == std::string::npos) {
      continue;
    }
    scheme = word;
    return true;
  }
  return false;
}

std::string TQelHTTP::BasicAuthHeader(const std::string& user, const std::string& password) {
  TMemoryStream stream;
  WriteStrToStream(stream, platform::Utf8ToCp1252(user + ":" + password));
  std::string value = "Basic ";
  // EncodeStreamBase64 returns one piece per 45 bytes; joining them gives the unbroken value the
  // header needs.
  for (const std::string& line : EncodeStreamBase64(stream)) value += line;
  return value;
}

std::string TQelHTTP::NtlmType1Header(const std::string& domain) {
  return "NTLM " + ntlm_.Type1Message(shared::ComputerNameText(), domain);
}

std::string TQelHTTP::NtlmType3Header(const std::string& challenge, const std::string& user,
                                      const std::string& password, const std::string& domain) {
  // The challenge is checked before it is decoded, so a malformed one ends in ProtocolError naming
  // the status code and the problem.
  const std::string problem = TNTLM::CheckType2(challenge);
  if (!problem.empty()) {
    ProtocolError(
        "HTTP", "Desafio NTLM inválido na resposta " + std::to_string(StatusCode) + ": " + problem,
        StatusCode);
  }
  const TNtlmType2 type2 = ntlm_.DecodeType2(challenge);
  return "NTLM " +
         ntlm_.Type3Message(domain, shared::ComputerNameText(), user, password, type2.Challenge());
}

}  // namespace transport
