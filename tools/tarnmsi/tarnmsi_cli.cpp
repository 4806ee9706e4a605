// tarnmsi: see tarnmsi_cli.h for the command line.
#include "tools/tarnmsi/tarnmsi_cli.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/msi.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/winerror.h"
#include "tools/common/columns.h"
#include "tools/common/inputfile.h"
#include "tools/common/verbhelp.h"

namespace tarn::tools {

namespace {

using namespace tarn::platform;
namespace fs = std::filesystem;

// Exit statuses that every verb returns, matching the text of kTail: 0 success, 1 the operation
// failed, 2 a command line that is not understood.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Ends with a backslash so the product code can be appended directly to form the subkey path under
// HKEY_LOCAL_MACHINE that Install creates and Uninstall deletes.
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// ---- help ----------------------------------------------------------------------------------

const VerbHelp kHelp[] = {
    {"build",
     "tarnmsi build PACKAGE [--property NAME=VALUE ...] [--binary NAME=FILE ...] [--feature NAME "
     "...]\n\n"
     "  Writes the package file PACKAGE (replacing it as a whole, never leaving half a package):\n"
     "  a row of the Property table for each --property (the value is everything after the\n"
     "  first =), a row of the Binary table holding the bytes of FILE for each --binary, and a\n"
     "  row of the Feature table (level 1) for each --feature. Names are given at most once.\n"},
    {"install",
     "tarnmsi install PACKAGE --location DIR [--code {GUID}]\n\n"
     "  Records the package's product as installed at DIR: the key\n"
     "  HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{GUID} with "
     "InstallLocation\n"
     "  (DIR made absolute), LocalPackage (a copy of PACKAGE kept under windows/Installer/ of\n"
     "  the platform root), DisplayVersion (the package's ProductVersion), DisplayName\n"
     "  (ProductName), Publisher (Manufacturer) and InstallDate. The product code is the\n"
     "  package's ProductCode unless --code gives another. A product that is installed\n"
     "  already is left alone (uninstall it first).\n"},
    {"uninstall",
     "tarnmsi uninstall {GUID}\n\n"
     "  Removes the product's Uninstall key and the local package that install kept.\n"},
    {"products",
     "tarnmsi products [--tsv]\n\n"
     "  Lists the installed products: code, state (5 installed), version, location and name,\n"
     "  in aligned columns under a heading; with --tsv one line of tab-separated fields per\n"
     "  product, without a heading.\n"},
    {"query",
     "tarnmsi query PACKAGE \"SQL\"\n\n"
     "  Runs one query of the installer's SQL over PACKAGE (opened read-only) and prints the\n"
     "  column names, then one line per row, fields separated by tabs. A stream prints as\n"
     "  [N bytes]; a control character prints as \\xHH.\n"},
};

// Appended after a single verb's help text in RunTarnmsi and after the summary in PrintUsage, so
// every help output ends with the exit statuses.
constexpr const char* kTail =
    "\nExit status: 0 on success, 1 when the operation failed, 2 for a command line that is\n"
    "not understood.\n";

// Goes to err when no verb is given and to out when help is asked for, so only an explicit help
// request prints usage on the normal stream.
void PrintUsage(std::ostream& s) {
  PrintVerbSummary(s,
                   "tarnmsi: the Windows Installer tool (packages and installed products of the platform "
                   "root).",
                   kHelp, "tarnmsi", kTail);
}

// ---- arguments -----------------------------------------------------------------------------

struct Args {
  // Arguments that are not switches, in the order given; a single-dash word such as "-" or "-v"
  // also lands here, because only double-dash words are refused as unknown.
  std::vector<std::string> operands;
  // Keyed by the switch name with its dashes; a switch without a value stores one empty string per
  // use, so its presence is tested with Get != nullptr.
  std::map<std::string, std::vector<std::string>> switches;
  bool help = false;
  // Null when the switch never appeared; otherwise its values in command-line order.
  const std::vector<std::string>* Get(const char* name) const {
    const auto it = switches.find(name);
    return it == switches.end() ? nullptr : &it->second;
  }
};

// One switch a verb accepts: whether the next argument is consumed as its value and whether it may
// be given more than once.
struct SwitchRule {
  const char* name;  // with its leading dashes
  bool takesValue;
  bool repeats;
};

// Splits the arguments after the verb; `why` tells the first mistake. A help switch anywhere
// is seen even when something else is wrong.
bool ParseArgs(int argc, const char* const* argv, const std::vector<SwitchRule>& known, Args* args,
               std::string* why) {
  // Every argument is visited even after a mistake, so a later --help is still noticed; only the
  // first mistake is kept in `why`.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // The help flag is set and parsing goes on; RunTarnmsi checks it before the parse result, so
    // help wins over any error.
    if (arg == "--help" || arg == "-h") {
      args->help = true;
      continue;
    }
    const SwitchRule* rule = nullptr;
    // Only exact names match, so a form such as "--location=DIR" is not split and is reported as
    // an unknown switch.
    for (const auto& s : known)
      if (arg == s.name) rule = &s;
    if (rule == nullptr) {
      // Only the first mistake is recorded; a later unknown double-dash word falls through to the
      // operands, which does not matter because the parse has already failed.
      if (arg.size() > 1 && arg[0] == '-' && arg.rfind("--", 0) == 0 && why->empty())
        *why = "unknown switch " + arg;
      else
        args->operands.push_back(arg);
      continue;
    }
    // operator[] creates the entry before any check, so the switch is present in the map even when
    // its value turns out to be missing.
    auto& values = args->switches[rule->name];
    // A non-repeating switch given twice is recorded as a mistake, but its value is still stored
    // below.
    if (!values.empty() && !rule->repeats && why->empty())
      *why = "the switch " + arg + " is given twice";
    if (!rule->takesValue) {
      values.push_back(std::string());
      continue;
    }
    // The value is simply the next argument, whatever it looks like: "--location --code" takes
    // "--code" as the directory.
    if (i + 1 >= argc) {
      if (why->empty()) *why = "the switch " + arg + " needs a value";
      continue;
    }
    values.push_back(argv[++i]);
  }
  // Succeeds only when no mistake was recorded during the whole pass.
  return why->empty();
}

// "NAME=VALUE" split at the first '='.
bool SplitAssignment(const std::string& text, std::string* name, std::string* value) {
  // Splits at the first '=': "A=B=C" gives name "A" and value "B=C"; "A=" gives an empty value;
  // "=x" and "x" are refused.
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

// ---- installer statuses in words -------------------------------------------------------------

std::string Describe(UINT status) {
  // Each phrase follows its subject in messages shaped "ERROR: PACKAGE <phrase>."; a status not
  // listed is shown as a number.
  switch (status) {
    case ERROR_OPEN_FAILED:
      return "cannot be opened as a package (missing, empty, or not a package database)";
    case ERROR_CREATE_FAILED:
      return "cannot be created";
    case ERROR_BAD_QUERY_SYNTAX:
      return "is not of the installer's SQL, or names an unknown table or column";
    case ERROR_FUNCTION_FAILED:
      return "failed (a change to a read-only package, a duplicate name, or a damaged package)";
    case ERROR_UNKNOWN_PRODUCT:
      return "is not an installed product";
    default:
      return "failed with status " + std::to_string(status);
  }
}

// Runs `sql` with the record's fields as its parameters. 0 or the status of the failing call.
UINT Execute(MSIHANDLE db, const char* sql, const std::vector<std::string>& texts,
             const char* streamFile = nullptr) {
  // One field per text, plus a last field for the stream. For a binary, {name} with a file gives 2
  // fields: the name in field 1 and the file's bytes in field 2, matching the order of the ?
  // markers.
  const UINT fields = static_cast<UINT>(texts.size() + (streamFile != nullptr ? 1 : 0));
  PMSIHANDLE view, record(MsiCreateRecord(fields));
  // The first failing call's status is returned at once, and the view is then never executed.
  if (UINT rc = MsiDatabaseOpenViewA(db, sql, &view); rc != 0) return rc;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (UINT rc = MsiRecordSetStringA(record, static_cast<UINT>(i + 1), texts[i].c_str()); rc != 0)
      return rc;
  if (streamFile != nullptr)
    if (UINT rc = MsiRecordSetStreamA(record, fields, streamFile); rc != 0) return rc;
  // The record's fields are bound by position to the ? markers of `sql`.
  return MsiViewExecute(view, record);
}

// A property of a package (empty when it has none).
std::string PackageProperty(MSIHANDLE db, const char* name) {
  // A one-field record that supplies the property name for the single ? marker.
  PMSIHANDLE view, params(MsiCreateRecord(1)), record;
  MsiRecordSetStringA(params, 1, name);
  // Any failure, including a missing Property table or a missing row, gives the same empty result
  // as an empty value.
  if (MsiDatabaseOpenViewA(db, "SELECT `Value` FROM `Property` WHERE `Property`=?", &view) !=
          0 ||
      MsiViewExecute(view, params) != 0 || MsiViewFetch(view, &record) != 0)
    return std::string();
  // First call with a null buffer gets the length without the terminator. Second call passes
  // length+1 for the terminator and returns the number of characters copied. Example: "1.2.0"
  // gives 5, a 6-byte buffer, then a resize to 5.
  DWORD size = 0;
  if (MsiRecordGetStringA(record, 1, nullptr, &size) != 0) return std::string();
  std::string text(size + 1, '\0');
  ++size;
  if (MsiRecordGetStringA(record, 1, text.data(), &size) != 0) return std::string();
  text.resize(size);
  return text;
}

// Reads a property of an installed product with the same two-call sizing as PackageProperty; empty
// when the product or the property is unknown.
std::string ProductInfo(const char* code, const char* property) {
  DWORD size = 0;
  if (MsiGetProductInfoA(code, property, nullptr, &size) != 0) return std::string();
  std::string text(size + 1, '\0');
  ++size;
  if (MsiGetProductInfoA(code, property, text.data(), &size) != 0) return std::string();
  text.resize(size);
  return text;
}

// ---- verbs ---------------------------------------------------------------------------------

int Build(const Args& args, std::ostream& out, std::ostream& err) {
  // Exactly one operand, the package path, is accepted.
  if (args.operands.size() != 1) {
    err << "ERROR: build takes one PACKAGE (see tarnmsi build --help).\n";
    return kUsage;
  }
  const std::string package = args.operands[0];
  std::vector<std::pair<std::string, std::string>> properties, binaries;
  // Names already used, one set each for Property, Binary and Feature; a duplicate is refused only
  // within its own table, so a property and a binary may share a name.
  std::set<std::string> seen[3];
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>>* into;
    std::set<std::string>* seen;
  } assignments[] = {{"--property", &properties, &seen[0]}, {"--binary", &binaries, &seen[1]}};
  for (const auto& a : assignments) {
    if (const auto* values = args.Get(a.name)) {
      for (const auto& v : *values) {
        std::string name, value;
        if (!SplitAssignment(v, &name, &value)) {
          err << "ERROR: " << a.name << " " << v
              << ": expected NAME=" << (a.into == &binaries ? "FILE" : "VALUE") << ".\n";
          return kUsage;
        }
        if (!a.seen->insert(name).second) {
          err << "ERROR: " << a.name << " " << name << " is given twice.\n";
          return kUsage;
        }
        a.into->emplace_back(name, value);
      }
    }
  }
  std::vector<std::string> features;
  if (const auto* values = args.Get("--feature")) {
    for (const auto& f : *values) {
      // An empty feature name and a repeated one are refused with a single message.
      if (f.empty() || !seen[2].insert(f).second) {
        err << "ERROR: --feature \"" << f << "\" is empty or given twice.\n";
        return kUsage;
      }
      features.push_back(f);
    }
  }
  // All binary files are checked before anything is created, so a bad FILE leaves an existing
  // package untouched.
  for (const auto& [name, file] : binaries) {
    std::string why;
    if (CheckInputFile(file.c_str(), &why) != 0) {
      err << "ERROR: --binary " << name << "=" << file << ": " << why << ".\n";
      return kFailed;
    }
  }
  // The package is written beside its place and renamed onto it when complete.
  std::string temporary = package + ".XXXXXX";
  // mkstemp fills in the X's and creates the file, which shows the directory is writable; the
  // descriptor is closed at once because the installer opens the file by its name.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    err << "ERROR: " << package << ": cannot write in its directory.\n";
    return kFailed;
  }
  ::close(fd);
  // `status` holds the first failing call's status; `what` is set after each call, so on failure
  // it names the step that failed.
  UINT status = 0;
  std::string what;
  {
    // The block ends db's scope before the file is renamed or removed below.
    PMSIHANDLE db;
    status = MsiOpenDatabaseA(temporary.c_str(), MSIDBOPEN_CREATE, &db);
    what = "creating the package";
    for (const auto& [name, value] : properties) {
      // After any failure the remaining inserts are skipped and `status` keeps the failing value.
      if (status != 0) break;
      status =
          Execute(db, "INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {name, value});
      what = "property " + name;
    }
    for (const auto& [name, file] : binaries) {
      if (status != 0) break;
      status =
          Execute(db, "INSERT INTO `Binary` (`Name`, `Data`) VALUES (?, ?)", {name}, file.c_str());
      what = "binary " + name + " (" + file + ")";
    }
    for (const auto& name : features) {
      if (status != 0) break;
      // Every feature gets level 1 and attributes 0; only its name comes from the command line.
      status = Execute(
          db, "INSERT INTO `Feature` (`Feature`, `Level`, `Attributes`) VALUES (?, 1, 0)", {name});
      what = "feature " + name;
    }
    if (status == 0) {
      // Commit runs only when every insert succeeded.
      status = MsiDatabaseCommit(db);
      what = "writing the package";
    }
  }
  std::error_code ec;
  // The rename happens only on success and replaces any existing PACKAGE as a whole.
  if (status == 0) fs::rename(temporary, package, ec);
  if (status != 0 || ec) {
    // On any failure the temporary file is removed; its own removal error is ignored because `ec`
    // is simply overwritten.
    fs::remove(temporary, ec);
    err << "ERROR: " << package << ": " << what << " "
        << (status != 0 ? Describe(status) : "failed: cannot replace the file") << ".\n";
    return kFailed;
  }
  // Counts are those given on the command line; every one was inserted, since any failure returned
  // above.
  out << "Built " << package << ": " << properties.size() << " properties, " << binaries.size()
      << " binaries, " << features.size() << " features.\n";
  return kOk;
}

// Makes a copy of the package under windows/Installer/ of the root; its path in *copy.
bool KeepLocalPackage(const std::string& package, std::string* copy) {
  // mkstemps with suffix length 4 keeps ".msi" and replaces the six X's, giving a name like
  // "a1B2c3.msi" in the Installer directory.
  std::string path = PlatformPath("windows/Installer/") + "XXXXXX.msi";
  const int fd = ::mkstemps(path.data(), 4);
  // Fails when that directory is missing or not writable.
  if (fd < 0) return false;
  ::close(fd);
  std::error_code ec;
  // overwrite_existing is needed because mkstemps has already created the empty file.
  fs::copy_file(package, path, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(path, ec);
    return false;
  }
  *copy = path;
  return true;
}

// Writes a REG_SZ value, counting the terminating NUL in its size: value.size() + 1 bytes.
LONG SetText(HKEY key, const char* name, const std::string& value) {
  return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
}

int Install(const Args& args, std::ostream& out, std::ostream& err) {
  const auto* location = args.Get("--location");
  const auto* codeSwitch = args.Get("--code");
  // --location is required and must not be empty; a second use is already refused by ParseArgs.
  if (args.operands.size() != 1 || location == nullptr || location->front().empty()) {
    err << "ERROR: install takes one PACKAGE and --location DIR (see tarnmsi install --help).\n";
    return kUsage;
  }
  // A malformed --code is reported as usage before the package is opened; INSTALLSTATE_INVALIDARG
  // is the answer for text that is not a product code.
  if (codeSwitch != nullptr &&
      MsiQueryProductStateA(codeSwitch->front().c_str()) == INSTALLSTATE_INVALIDARG) {
    err << "ERROR: --code " << codeSwitch->front()
        << " is not a product code ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}).\n";
    return kUsage;
  }
  const std::string package = args.operands[0];
  std::string code, version, name, publisher;
  {
    PMSIHANDLE db;
    if (UINT rc = MsiOpenDatabaseA(package.c_str(), MSIDBOPEN_READONLY, &db); rc != 0) {
      err << "ERROR: " << package << " " << Describe(rc) << ".\n";
      return kFailed;
    }
    // --code overrides the package; otherwise ProductCode is read, and an empty or missing one is
    // caught by the check below.
    code = codeSwitch != nullptr ? codeSwitch->front() : PackageProperty(db, "ProductCode");
    version = PackageProperty(db, "ProductVersion");
    name = PackageProperty(db, "ProductName");
    publisher = PackageProperty(db, "Manufacturer");
  }
  // Queried after the package is closed; only INSTALLSTATE_DEFAULT (5) counts as installed, so any
  // other state goes ahead.
  const INSTALLSTATE state = MsiQueryProductStateA(code.c_str());
  if (state == INSTALLSTATE_INVALIDARG) {
    err << "ERROR: " << package << ": its ProductCode \"" << code
        << "\" is not a product code; give one with --code.\n";
    return kFailed;
  }
  if (state == INSTALLSTATE_DEFAULT) {
    err << "ERROR: " << code << " is installed already (tarnmsi uninstall " << code << " first).\n";
    return kFailed;
  }
  std::error_code ec;
  // Made absolute against the current directory; the directory's existence is not checked.
  const std::string dir = fs::absolute(location->front(), ec).string();
  std::string localPackage;
  // The copy is made before the registry writes so that LocalPackage can name it.
  if (ec || !KeepLocalPackage(package, &localPackage)) {
    err << "ERROR: " << package << ": cannot keep a copy under the platform root.\n";
    return kFailed;
  }
  // Stays empty when localtime fails; InstallDate is then skipped, like every empty value.
  char date[16] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Eight digits: year, month and day.
  if (::localtime_r(&now, &local) != nullptr) std::strftime(date, sizeof date, "%Y%m%d", &local);
  LONG rc = 0;
  {
    // Every step below runs only while rc is still 0, so the first failure skips the remaining
    // writes and the commit.
    RegTransaction transaction;
    rc = transaction.status();
    HKEY key = nullptr;
    if (rc == 0)
      rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, (std::string(kUninstallKey) + code).c_str(), 0,
                          nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // An empty text, for example a package without Manufacturer, is not written, so that value is
    // absent from the key.
    const std::pair<const char*, std::string> values[] = {
        {"DisplayName", name},    {"DisplayVersion", version},    {"Publisher", publisher},
        {"InstallLocation", dir}, {"LocalPackage", localPackage}, {"InstallDate", date}};
    for (const auto& [valueName, text] : values)
      if (rc == 0 && !text.empty()) rc = SetText(key, valueName, text);
    // A DWORD 1 named WindowsInstaller is written after the text values.
    const DWORD one = 1;
    if (rc == 0)
      rc = RegSetValueEx(key, "WindowsInstaller", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                         sizeof one);
    // The key is closed before the transaction is committed, whether or not the writes succeeded.
    if (key != nullptr) RegCloseKey(key);
    if (rc == 0) rc = transaction.Commit();
  }
  if (rc != 0) {
    // The kept copy is removed when the key was not recorded, so no orphaned local package
    // remains.
    fs::remove(localPackage, ec);
    err << "ERROR: " << code << ": the registry refused the product's key (error " << rc << ").\n";
    return kFailed;
  }
  out << "Installed " << code << " at " << dir << " (local package " << localPackage << ").\n";
  return kOk;
}

int Uninstall(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.operands.size() != 1) {
    err << "ERROR: uninstall takes one product code (see tarnmsi uninstall --help).\n";
    return kUsage;
  }
  const std::string& code = args.operands[0];
  const INSTALLSTATE state = MsiQueryProductStateA(code.c_str());
  // A malformed code is a usage error; a well-formed but unknown code is a failure.
  if (state == INSTALLSTATE_INVALIDARG) {
    err << "ERROR: " << code
        << " is not a product code ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}).\n";
    return kUsage;
  }
  if (state != INSTALLSTATE_DEFAULT) {
    err << "ERROR: " << code << " is not an installed product.\n";
    return kFailed;
  }
  // Read before RegDeleteTree below, which removes the product's key.
  const std::string localPackage = ProductInfo(code.c_str(), "LocalPackage");
  if (LONG rc = RegDeleteTree(HKEY_LOCAL_MACHINE, (std::string(kUninstallKey) + code).c_str());
      rc != 0) {
    err << "ERROR: " << code << ": the registry refused to delete the product's key (error " << rc
        << ").\n";
    return kFailed;
  }
  // Only a copy that install kept is removed: a LocalPackage written by hand may name any file.
  const fs::path kept = fs::path(PlatformPath("windows/Installer/")).lexically_normal();
  const fs::path local = fs::path(localPackage).lexically_normal();
  std::error_code ec;
  // Only a file directly in that directory is removed, with ".." resolved lexically first; a
  // removal error is ignored and uninstall still succeeds.
  if (!localPackage.empty() && local.parent_path() == kept.parent_path()) fs::remove(local, ec);
  out << "Uninstalled " << code << ".\n";
  return kOk;
}

int Products(const Args& args, std::ostream& out, std::ostream& err) {
  if (!args.operands.empty()) {
    err << "ERROR: products takes no operands (see tarnmsi products --help).\n";
    return kUsage;
  }
  const bool tsv = args.Get("--tsv") != nullptr;
  // The first row is the heading; PrintColumns receives it together with the product rows and the
  // --tsv choice.
  std::vector<std::vector<std::string>> rows {{"PRODUCT CODE", "STATE", "VERSION", "LOCATION", "NAME"}};
  // Enough for a braced product code: 38 characters plus the terminating NUL.
  char code[39];
  // Indexes count up from 0 until the enumeration returns a nonzero status, which also ends the
  // list when it runs out.
  for (DWORD i = 0; MsiEnumProductsA(i, code) == 0; ++i) {
    // The state is printed as its number, so an installed product shows 5.
    rows.push_back({code, std::to_string(static_cast<int>(MsiQueryProductStateA(code))),
                    ProductInfo(code, "VersionString"), ProductInfo(code, "InstallLocation"),
                    ProductInfo(code, "ProductName")});
  }
  PrintColumns(rows, tsv, out);
  return kOk;
}

int Query(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.operands.size() != 2) {
    err << "ERROR: query takes PACKAGE and one SQL text (see tarnmsi query --help).\n";
    return kUsage;
  }
  const std::string& package = args.operands[0];
  // `names` receives a record whose fields are the query's column names, printed as the heading
  // line.
  PMSIHANDLE db, view, names;
  if (UINT rc = MsiOpenDatabaseA(package.c_str(), MSIDBOPEN_READONLY, &db); rc != 0) {
    err << "ERROR: " << package << " " << Describe(rc) << ".\n";
    return kFailed;
  }
  UINT rc = MsiDatabaseOpenViewA(db, args.operands[1].c_str(), &view);
  // Executed without a parameter record.
  if (rc == 0) rc = MsiViewExecute(view, 0);
  if (rc == 0) rc = MsiViewGetColumnInfo(view, MSICOLINFO_NAMES, &names);
  if (rc != 0) {
    err << "ERROR: the query " << Describe(rc) << ".\n";
    return kFailed;
  }
  // Prints one record as a line, with the fields joined by tabs, for both the heading and each
  // row.
  auto line = [&](MSIHANDLE record) {
    const UINT count = MsiRecordGetFieldCount(record);
    std::string text;
    for (UINT f = 1; f <= count; ++f) {
      if (f > 1) text += '\t';
      DWORD size = 0;
      // ERROR_INVALID_DATATYPE marks a stream field; reading the stream with a null buffer yields
      // its size, which is printed instead of the contents.
      if (MsiRecordGetStringA(record, f, nullptr, &size) == ERROR_INVALID_DATATYPE) {
        MsiRecordReadStream(record, f, nullptr, &size);
        text += "[" + std::to_string(size) + " bytes]";
        continue;
      }
      // The same two-call sizing as PackageProperty: the length without the terminator, then a
      // buffer one larger.
      std::string value(size + 1, '\0');
      ++size;
      MsiRecordGetStringA(record, f, value.data(), &size);
      value.resize(size);
      // Control characters, tabs among them, print as \xHH, so a value cannot break the
      // tab-separated layout.
      text += PrintableField(value);
    }
    out << text << "\n";
  };
  line(names);
  for (;;) {
    PMSIHANDLE record;
    rc = MsiViewFetch(view, &record);
    // ERROR_NO_MORE_ITEMS is the normal end of the rows; any other nonzero status is a failure.
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != 0) {
      err << "ERROR: reading the rows " << Describe(rc) << ".\n";
      return kFailed;
    }
    line(record);
  }
  return kOk;
}

// A verb's name, the switches ParseArgs accepts for it, and the function run with the parsed
// arguments.
struct Verb {
  const char* name;
  std::vector<SwitchRule> switches;
  int (*run)(const Args&, std::ostream&, std::ostream&);
};

// Verbs with an empty switch list accept only --help, so a query's SQL text beginning with "--"
// would be refused as an unknown switch.
const Verb kVerbs[] = {
    {"build",
     {{"--property", true, true}, {"--binary", true, true}, {"--feature", true, true}},
     Build},
    {"install", {{"--location", true, false}, {"--code", true, false}}, Install},
    {"uninstall", {}, Uninstall},
    {"products", {{"--tsv", false, false}}, Products},
    {"query", {}, Query},
};

}  // namespace

int RunTarnmsi(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Without a verb the usage goes to err with the usage status.
  if (argc < 2) {
    PrintUsage(err);
    return kUsage;
  }
  const std::string verb = argv[1];
  // "help" is also accepted as a verb and prints the summary on out.
  if (verb == "--help" || verb == "-h" || verb == "help") {
    PrintUsage(out);
    return kOk;
  }
  for (const auto& v : kVerbs) {
    if (verb != v.name) continue;
    Args args;
    std::string why;
    // Parsing starts after the program name and the verb.
    const bool parsed = ParseArgs(argc - 2, argv + 2, v.switches, &args, &why);
    // Checked before the parse result, so "tarnmsi build --bogus --help" prints build's help with
    // status 0.
    if (args.help) {
      for (const auto& h : kHelp)
        if (verb == h.verb) out << h.text << kTail;
      return kOk;
    }
    if (!parsed) {
      err << "ERROR: " << why << " (see tarnmsi " << verb << " --help).\n";
      return kUsage;
    }
    return v.run(args, out, err);
  }
  // An unknown verb is reported, followed by the usage, on err.
  err << "ERROR: unknown verb \"" << verb << "\".\n\n";
  PrintUsage(err);
  return kUsage;
}

}  // namespace tarn::tools
