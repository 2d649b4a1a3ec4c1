// Files that other programs leave for the system to read back: the watchdog's instance files
// (".#i#" in the instance folder) and the purge executor's link files (".LK1" in EXCLUIDOS), with
// names and contents from the input, as any bytes or as well-formed ini text.
//
// Properties: the instance listing is exactly the regular ".#i#" files (links, folders and
// names holding a "\" left out); a well-formed instance file reads as written, its defaults where a
// key is missing or empty; the link clean-up deletes exactly the link files whose Caminho is
// neither "*" nor an existing file, and only those; a Caminho written into a link file of any
// content reads back.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "monitor/watchdog/instance_file.h"
#include "platform/core/text.h"
#include "platform/os/files.h"
#include "purge/excluded_area.h"
#include "purge/excluded_purge.h"
#include "purge/executor_database.h"
#include "purge/executor_log.h"
#include "shared/ini_helpers.h"
#include "shared/path_helpers.h"

namespace {

using pavrix_fuzz::Fail;
using pavrix_fuzz::Hex;
using pavrix_fuzz::WriteFile;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file name from the input: no "/" or zero byte, neither "." nor "..", at most 80 bytes.
std::string Name(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(80);
  std::replace(s.begin(), s.end(), '/', '_');
  std::replace(s.begin(), s.end(), '\0', '_');
  if (s.empty() || s == "." || s == "..") s += "x";
  return s;
}

// Trimmed and cut as the readers give a value back.
std::string AsRead(const std::string& utf8) {
  std::string t = utf8;
  const std::size_t b = t.find_first_not_of(" \t");
  t = b == std::string::npos ? "" : t.substr(b, t.find_last_not_of(" \t") - b + 1);
  std::size_t chars = 0, i = 0;
  for (; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars == shared::kIniValueMaxChars) break;
    ++chars;
  }
  return t.substr(0, i);
}

// Text as another program writes an ini: in Windows-1252, unless those bytes would read as UTF-8.
std::string Encoded(const std::string& utf8) {
  std::string bytes = platform::Utf8ToCp1252(utf8);
  return platform::LooksLikeUtf8Text(bytes) ? utf8 : bytes;
}

// A value for a well-formed ini line: 8-bit text without line ends.
std::string IniValue(FuzzedDataProvider& in, std::size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return platform::Cp1252ToUtf8(s);
}

void InstanceFiles(FuzzedDataProvider& in) {
  const std::string folder = pavrix_fuzz::FreshFolder("Parvenkom.mon");
  const std::string servers = pavrix_fuzz::FreshFolder("servers");
  struct Written {
    bool well_formed = false;
    bool own_server_ini = false;        // Config names a server ini written here
    std::string config, exec, service;  // as written (well-formed files only)
  };
  std::map<std::string, Written> files;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    const std::string server_ini = servers + "/" + std::to_string(n) + ".INI";
    std::string name = Name(in);
    if (in.ConsumeBool()) name += in.PickValueInArray({".#i#", ".#I#", ".INI.#i#"});
    Written w;
    w.well_formed = in.ConsumeBool();
    std::string text;
    if (w.well_formed) {
      w.own_server_ini = in.ConsumeBool();
      w.config = w.own_server_ini ? server_ini : IniValue(in, 40);
      w.exec = IniValue(in, 40);
      w.service = IniValue(in, 40);
      text = ";" + IniValue(in, 30) + "\r\n[Instancia]\r\nConfig=" + w.config + "\r\n" +
             (in.ConsumeBool() ? "\n" : "") + "Exec = " + w.exec + "\r\n[Outra]\r\nExec=x\r\n";
      text = Encoded(text);
      if (w.own_server_ini) {
        WriteFile(w.config, Encoded("[Servico]\r\nServiceName=" + w.service + "\r\n"));
      }
    } else {
      text = in.ConsumeRandomLengthString(3000);
    }
    WriteFile(folder + "/" + name, text);
    files[name] = w;
  }
  if (!files.empty() && in.ConsumeBool()) {
    (void)::symlink((folder + "/" + files.begin()->first).c_str(), (folder + "/elo.#i#").c_str());
  }
  if (in.ConsumeBool()) ::mkdir((folder + "/pasta.#i#").c_str(), 0700);

  std::set<std::string> expected;
  for (const auto& [name, w] : files) {
    if (name.size() > 4 && platform::EqualsNoCase(name.substr(name.size() - 4), ".#i#") &&
        name.find('\\') == std::string::npos) {
      expected.insert(name);
    }
  }
  const std::vector<std::string> listed = monitor::ListInstanceFiles(folder);
  if (std::set<std::string>(listed.begin(), listed.end()) != expected ||
      listed.size() != expected.size()) {
    std::string shown;
    for (const std::string& s : listed) shown += "[" + Hex(s) + "]";
    Fail("the instance listing", shown);
  }
  for (const std::string& name : listed) {
    const monitor::InstanceEntry e = monitor::ReadInstanceFile(folder, name, "/padrao/PavrixSr");
    if (e.Path != folder + "/" + name) Fail("instance path", e.Path);
    const Written& w = files[name];
    if (!w.well_formed) continue;
    const std::string bare = folder + "/" + name.substr(0, name.size() - 4);
    const std::string config = AsRead(w.config).empty() ? bare : AsRead(w.config);
    const std::string exec = AsRead(w.exec).empty() ? "/padrao/PavrixSr" : AsRead(w.exec);
    if (e.Config != config) Fail("Config " + Hex(e.Config) + " for " + Hex(config));
    if (e.Exec != exec) Fail("Exec " + Hex(e.Exec) + " for " + Hex(exec));
    if (w.own_server_ini && e.ServiceName != AsRead(w.service)) {
      Fail("ServiceName " + Hex(e.ServiceName) + " for " + Hex(w.service));
    }
  }
}

void LinkFiles(FuzzedDataProvider& in) {
  const std::string root = pavrix_fuzz::FreshFolder("links");
  const std::string D = root + "/D";
  const std::string day = "EXCLUIDOS/2009/04/07";
  for (const std::string& f : {D, D + "/EXCLUIDOS", D + "/EXCLUIDOS/2009", D + "/EXCLUIDOS/2009/04",
                               D + "/" + day, D + "/EXCLUIDOS/.oculta"}) {
    ::mkdir(f.c_str(), 0700);
  }
  WriteFile(D + "/a.dat", "a");
  WriteFile(D + "/" + day + "/00000001.dat", "1");
  WriteFile(root + "/fora.dat", "fora");
  const std::vector<std::string> targets = {"*",
                                            "EXCLUIDOS\\2009\\04\\07\\00000001.dat",
                                            "EXCLUIDOS\\2009\\04\\07\\00000099.dat",
                                            "a.dat",
                                            "EXCLUIDOS/2009/04/07/00000001.dat",
                                            "..\\fora.dat",
                                            "",
                                            " * "};

  struct Link {
    std::string path;
    bool scanned = false;  // in a folder the clean-up enters, with the link extension
  };
  std::vector<Link> links;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    const int where = in.ConsumeIntegralInRange(0, 2);
    const std::string folder = D + (where == 0   ? "/EXCLUIDOS"
                                    : where == 1 ? "/" + day
                                                 : "/EXCLUIDOS/.oculta");
    std::string name = Name(in);
    if (in.ConsumeBool()) name += in.PickValueInArray({".LK1", ".lk1", ".Lk1"});
    std::string text;
    if (in.ConsumeBool()) {
      const std::string caminho =
          in.ConsumeBool() ? targets[in.ConsumeIntegralInRange<std::size_t>(0, targets.size() - 1)]
                           : IniValue(in, 60);
      text = Encoded(";" + IniValue(in, 20) + "\r\n[LinkArquivo]\r\nCaminho=" + caminho + "\r\n");
    } else {
      text = in.ConsumeRandomLengthString(2000);
    }
    const std::string path = folder + "/" + name;
    WriteFile(path, text);
    const bool lk1 =
        name.size() >= 4 && platform::EqualsNoCase(name.substr(name.size() - 4), ".lk1");
    links.erase(
        std::remove_if(links.begin(), links.end(), [&](const Link& l) { return l.path == path; }),
        links.end());
    links.push_back({path, lk1 && where != 2});
  }

  // What the clean-up must decide, read before it runs.
  std::map<std::string, bool> keep;
  for (const Link& l : links) {
    if (!l.scanned) continue;
    const std::string caminho = shared::ReadIniString(l.path, "LinkArquivo", "Caminho", "");
    // A target outside the data folder is none of the data folder's: the link is stale.
    keep[l.path] = caminho == "*" ||
                   (!caminho.empty() && purge::IsInsideDataFolder(D + "/", caminho, nullptr) &&
                    platform::FileExists(purge::DataPath(D + "/", caminho)));
  }

  shared::T_RegCfgServidor config;
  config.DiretorioArquivos.Flag = 1;
  config.DiretorioArquivos.Path = D;
  purge::ExecutorLog log;
  purge::ExecutorDatabase db(config, log);
  purge::PurgePanel panel;
  purge::PurgeEnv env{config, log, db, panel, root + "/PAVRIXSR.INI", nullptr, nullptr};
  try {
    purge::ExcludedPurge(env).CleanLinkFiles();
  } catch (const std::exception& e) {
    Fail(std::string("the clean-up raised: ") + e.what());
  }
  for (const Link& l : links) {
    const bool kept = Exists(l.path);
    if (!l.scanned && !kept) Fail("a file the clean-up does not own went", l.path);
    if (l.scanned && kept != keep[l.path]) {
      Fail(std::string(kept ? "a stale link stayed: " : "a live link went: ") + Hex(l.path));
    }
  }
  if (!Exists(D + "/a.dat") || !Exists(D + "/" + day + "/00000001.dat") ||
      !Exists(root + "/fora.dat")) {
    Fail("the clean-up deleted a data file");
  }

  // The executor re-points a link it finds by writing its Caminho, whatever else the file holds.
  for (const Link& l : links) {
    if (!Exists(l.path)) continue;
    const std::string value = "EXCLUIDOS\\2009\\04\\07\\00000001.dat";
    const platform::Status st = shared::WriteIniString(l.path, "LinkArquivo", "Caminho", value);
    if (!st.ok()) Fail("re-pointing a link failed: " + st.message());
    const std::string back = shared::ReadIniString(l.path, "LinkArquivo", "Caminho", "");
    if (back != value) Fail("a re-pointed link reads " + Hex(back));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    InstanceFiles(in);
  } else {
    LinkFiles(in);
  }
  return 0;
}
