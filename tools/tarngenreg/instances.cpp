/*
 * Implements the registry library's four instance and service verbs. argv[1] picks the verb, and a
 * --help or -h anywhere after it prints that verb's help. Otherwise the options are parsed against
 * that verb's allowed list. The two list verbs open a library list and walk it through
 * ListRecords. The two single-record verbs look up one record by name, copy and version and print
 * it under the same header as the list. Each path ends in status 0, 1 from Failed or 2 from Usage.
 */
#include "tools/tarngenreg/instances.h"

#include <cstring>
#include <string>
#include <vector>

#include "genreg/instsvcinfo.h"
#include "genreg/versioncode.h"
#include "osse/diag/ecf.h"

namespace {

constexpr const char* kInstancesHelp =
    "usage: tarngenreg instances [--das] [--view64]\n"
    "Lists the database instances of every installed copy (the administration servers with --das),\n"
    "then those of an installation made before installed copies existed (up to version 8), one\n"
    "line each after a header: name, service, copy, version, flags (hex: 0x1 starts at boot, 0x4\n"
    "remote, 0x8 cluster, 0x10 service disabled), instance path, install path and the remote\n"
    "machine or cluster. --view64 reads the 64-bit registry view. A failure prints its code on\n"
    "standard error and ends the list with status 1, after the instances before it.\n";

constexpr const char* kServicesHelp =
    "usage: tarngenreg services [--view64]\n"
    "Lists the product services: TARN for every installed copy, DAS before the copy that first\n"
    "has administration servers, the installation made before installed copies existed last (up\n"
    "to version 8), one line each after a header: name, copy, version, fix pack, install path.\n"
    "A failure prints its code on standard error and ends the list with status 1.\n";

constexpr const char* kInstanceHelp =
    "usage: tarngenreg instance NAME [--copy C] [--version V]\n"
    "Prints the first instance named NAME (given in any case; instance names are upper case) of\n"
    "copy C (\"\" for an installation made before installed copies existed) and version V\n"
    "(V.R.M.S, missing parts 0), as a line of `tarngenreg instances`. Status 1 when there is none.\n";

constexpr const char* kServiceHelp =
    "usage: tarngenreg service NAME [--copy C] [--version V] [--path P]\n"
    "Prints the first service named NAME (TARN or DAS) of copy C, version V (V.R.M.S) and install\n"
    "path P, as a line of `tarngenreg services`. Status 1 when there is none.\n";

// The columns are in the order PrintInstance writes them, one tab between each.
constexpr const char* kInstanceHeader =
    "NAME\tSERVICE\tCOPY\tVERSION\tFLAGS\tINSTANCE PATH\tINSTALL PATH\tREMOTE PROFILE\n";
constexpr const char* kServiceHeader = "NAME\tCOPY\tVERSION\tFIX PACK\tINSTALL PATH\n";

// A text field of a record, never read past its end.
template <std::size_t N>
int Bounded(const char (&field)[N]) {
  // The "%.*s" precision uses this length, so a field filled to all N bytes with no NUL prints as
  // exactly N bytes.
  return static_cast<int>(strnlen(field, N));
}

void PrintVersion(std::FILE* out, std::uint64_t code) {
  char text[OSS_VERSION_STRING_SIZE];
  // When the code cannot be converted, the column prints empty, so the tabs after it still line
  // up.
  if (ossVersionCodeToString(code, text, sizeof text) != 0) text[0] = '\0';
  std::fputs(text, out);
}

// The flags go out in hex without padding, for example 0x5 for a copy that starts at boot and is
// remote.
void PrintInstance(std::FILE* out, const OSSInstanceInfo_t& r) {
  std::fprintf(out, "%.*s\t%.*s\t%.*s\t", Bounded(r.instanceName), r.instanceName, Bounded(r.service), r.service,
               Bounded(r.copyName), r.copyName);
  PrintVersion(out, r.versionCode);
  std::fprintf(out, "\t0x%X\t%.*s\t%.*s\t%.*s\n", r.flags, Bounded(r.instancePath), r.instancePath,
               Bounded(r.installPath), r.installPath, Bounded(r.remoteProfile), r.remoteProfile);
}

void PrintService(std::FILE* out, const OSSServiceInfo_t& r) {
  std::fprintf(out, "%.*s\t%.*s\t", Bounded(r.name), r.name, Bounded(r.copyName), r.copyName);
  PrintVersion(out, r.versionCode);
  std::fprintf(out, "\t%u\t%.*s\n", r.fixpackNumber, Bounded(r.installPath), r.installPath);
}

// A code the library cannot name still prints its number. This always returns 1, so callers can
// return the result as the status.
int Failed(std::FILE* err, const char* verb, std::uint32_t rc) {
  const char* name = ecfErrorGetCodeName(rc);
  std::fprintf(err, "tarngenreg: %s: %s (0x%08X)\n", verb, name != nullptr ? name : "unknown code", rc);
  return 1;
}

// Prints the reason, then the verb's whole help, and returns the usage status 2.
int Usage(std::FILE* err, const char* help, const std::string& why) {
  std::fprintf(err, "tarngenreg: %s\n%s", why.c_str(), help);
  return 2;
}

// The verb's options and its one word: flags take no value, the others one each.
struct Options {
  bool das = false, view64 = false;
  const char* copy = nullptr;
  const char* version = nullptr;
  const char* path = nullptr;
  std::vector<const char*> words;
};

// Scanning starts at argv[2] because argv[1] is the verb. An argument that does not begin with
// "--" is a word, even "-x". A value option takes the next argument whatever it holds, so "--copy
// --version" makes the copy "--version". The comma returns set *why and give false at once.
bool Parse(int argc, char** argv, const std::vector<std::string>& allowed, Options* o, std::string* why) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      o->words.push_back(argv[i]);
      continue;
    }
    bool known = false;
    for (const auto& a : allowed) known = known || a == arg;
    // An option outside this verb's list is refused here, so the branches below only ever see the
    // verb's own options.
    if (!known) return *why = "unknown option " + arg, false;
    if (arg == "--das") {
      o->das = true;
    } else if (arg == "--view64") {
      o->view64 = true;
    } else {
      if (i + 1 >= argc) return *why = arg + " needs a value", false;
      // Any option that is not a flag and has passed the allowed check is one of the three value
      // options, so the last alternative is --path.
      const char*& slot = arg == "--copy" ? o->copy : arg == "--version" ? o->version : o->path;
      if (slot != nullptr) return *why = arg + " given twice", false;
      slot = argv[++i];
    }
  }
  return true;
}

// Every record of an open list under its header, until the end or the first failure; the list
// is closed in either case.
template <typename Record>
int ListRecords(const char* verb, void* handle, std::uint32_t (*next)(void*, Record*, bool),
                std::uint32_t (*close)(void*), void (*print)(std::FILE*, const Record&), const char* header,
                bool view64, std::FILE* out, std::FILE* err) {
  // The header is printed before the first fetch, so a list that fails on its first record still
  // shows the header before the error.
  std::fputs(header, out);
  Record record;
  std::uint32_t rc;
  for (;;) {
    // The record is zeroed before every fetch, so a field the library leaves unset reads as an
    // empty string rather than the previous record's text.
    std::memset(&record, 0, sizeof record);
    if ((rc = next(handle, &record, view64)) != 0) break;
    print(out, record);
  }
  close(handle);
  // The list is closed before the status is decided. ECF_GENREG_EOF is the normal end and gives 0;
  // any other code stops the list with 1, after the lines already printed.
  return rc == ECF_GENREG_EOF ? 0 : Failed(err, verb, rc);
}

int ListInstances(const Options& o, std::FILE* out, std::FILE* err) {
  // A writable buffer, because the library takes the type as char*. "TARN" with its NUL fits in 8
  // bytes.
  char type[8];
  std::strcpy(type, o.das ? "DAS" : "TARN");
  void* handle = nullptr;
  // The same view64 choice goes to the open here and to every fetch in ListRecords.
  const std::uint32_t rc = ossOpenInstanceList(type, &handle, o.view64);
  if (rc != 0) return Failed(err, "instances", rc);
  return ListRecords<OSSInstanceInfo_t>("instances", handle, ossGetNextInstance, ossCloseInstanceList, PrintInstance,
                                        kInstanceHeader, o.view64, out, err);
}

int ListServices(const Options& o, std::FILE* out, std::FILE* err) {
  void* handle = nullptr;
  const std::uint32_t rc = ossOpenServiceList(&handle, o.view64);
  if (rc != 0) return Failed(err, "services", rc);
  return ListRecords<OSSServiceInfo_t>("services", handle, ossGetNextService, ossCloseServiceList, PrintService,
                                       kServiceHeader, o.view64, out, err);
}

// The words the library takes as `char*`, kept in buffers of their own.
struct Text {
  // The string is copied with its NUL into a vector owned by the object, so the library gets a
  // writable char*. A null option, meaning one that was not given, is passed on as nullptr.
  explicit Text(const char* s) : null(s == nullptr) {
    if (s != nullptr) value.assign(s, s + std::strlen(s) + 1);
  }
  char* get() { return null ? nullptr : value.data(); }
  std::vector<char> value;
  bool null;
};

}  // namespace

// Returns false when there is no verb or the verb is not one of the four, so the caller can try
// its other verbs. Help is looked for before parsing, so "--help" wins even next to a bad option.
bool tarngenregInstanceVerb(int argc, char** argv, std::FILE* out, std::FILE* err, int* status) {
  if (argc < 2) return false;
  const std::string verb = argv[1];
  const char* help = verb == "instances" ? kInstancesHelp
                     : verb == "services" ? kServicesHelp
                     : verb == "instance" ? kInstanceHelp
                     : verb == "service"  ? kServiceHelp
                                          : nullptr;
  if (help == nullptr) return false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(help, out);
      return *status = 0, true;
    }
  }
  // The last branch is the "service" verb, the only one that takes --path.
  const std::vector<std::string> allowed = verb == "instances"  ? std::vector<std::string>{"--das", "--view64"}
                                           : verb == "services" ? std::vector<std::string>{"--view64"}
                                           : verb == "instance" ? std::vector<std::string>{"--copy", "--version"}
                                                                : std::vector<std::string>{"--copy", "--version", "--path"};
  Options o;
  std::string why;
  if (!Parse(argc, argv, allowed, &o, &why)) return *status = Usage(err, help, why), true;
  const bool list = verb == "instances" || verb == "services";
  // The list verbs take no words and the single-record verbs take exactly one NAME. For example,
  // "instance A B" is refused with status 2.
  if (o.words.size() != (list ? 0u : 1u)) {
    return *status = Usage(err, help, list ? "no words after " + verb : verb + " takes one NAME"), true;
  }
  if (verb == "instances") return *status = ListInstances(o, out, err), true;
  if (verb == "services") return *status = ListServices(o, out, err), true;

  // Without --version the lookup gets the code 0.
  std::uint64_t version = 0;
  if (o.version != nullptr && ossVersionStringToCode(o.version, &version) != 0) {
    return *status = Usage(err, help, std::string("not a version: ") + o.version), true;
  }
  Text name(o.words[0]), copy(o.copy), path(o.path);
  if (verb == "instance") {
    char type[] = "TARN";
    OSSInstanceInfo_t record{};
    // The last argument is false, so the single-record lookups do not take --view64.
    const std::uint32_t rc = ossGetInstanceInfo(type, version, name.get(), copy.get(), &record, false);
    if (rc != 0) return *status = Failed(err, "instance", rc), true;
    // The header is printed only after the lookup succeeds, so a miss writes nothing to out.
    std::fputs(kInstanceHeader, out);
    PrintInstance(out, record);
    return *status = 0, true;
  }
  OSSServiceInfo_t record{};
  const std::uint32_t rc = ossGetServiceInfo(name.get(), version, path.get(), copy.get(), &record, false);
  if (rc != 0) return *status = Failed(err, "service", rc), true;
  std::fputs(kServiceHeader, out);
  PrintService(out, record);
  return *status = 0, true;
}
