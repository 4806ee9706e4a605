// tarncopies: see tarncopies_cli.h for the command line.
#include "tools/tarncopies/tarncopies_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "install/copies.h"
#include "install/installedprod.h"
#include "install/instancelist.h"
#include "install/productaction.h"
#include "tools/common/codetext.h"
#include "tools/common/columns.h"
#include "tools/common/verbhelp.h"

namespace tarn::tools {

namespace {

using namespace tarn::isupport;

// Exit statuses of RunTarncopies and of every verb; kTail tells users the same three numbers, so
// the two must change together.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// ---- help ----------------------------------------------------------------------------------

const VerbHelp kHelp[] = {
    {"list",
     "tarncopies list [--tsv]\n\n"
     "  Lists the installed copies of both registry views: name, install path, version\n"
     "  (Version.Release.Modification.Fix Level, \"?\" when it cannot be read), whether it is the\n"
     "  default copy, and the view (64 for the default view, 32 for the 32-bit view). The\n"
     "  pre-copy installation appears as TARNV8.\n"},
    {"products",
     "tarncopies products COPY [--32] [--tsv]\n\n"
     "  Lists the products detected in COPY: short name, keyword, category, the detection\n"
     "  result in hex (0x00000001, 0x00000010 or 0x00000100: found under the first, second or\n"
     "  third product code; 0x0000FFFF: a product of the pre-copy installation) and the code it\n"
     "  was found under, then the display name.\n"},
    {"instances",
     "tarncopies instances COPY [--32] [--tsv]\n\n"
     "  Lists the database instances of COPY: name, profile directory and cluster name.\n"},
    {"decide",
     "tarncopies decide COPY PRODUCT PACKAGE-DIR [--32] [--variant N] [--tsv]\n\n"
     "  Decides what the setup does installing the product of short name PRODUCT into COPY from\n"
     "  the package of PACKAGE-DIR: prints the action flags and the qualifier in hex, the\n"
     "  installed and the package version compared, the product keyword, the detection result\n"
     "  of the product and of the copy's first product, and the copy's variant. The copy's\n"
     "  products are detected first, as the setup does, which sets its variant (the detection\n"
     "  result of its last product); --variant N (decimal or 0x hex) sets another. With --tsv\n"
     "  one line: action, qualifier, installed version, package version, keyword, detected,\n"
     "  first, variant, separated by tabs.\n"},
};

constexpr const char* kTail =
    "\nExit status: 0 on success, 1 when the operation failed (no such copy), 2 for a command\n"
    "line that is not understood.\n";

// The caller chooses the stream: out when help was asked, err when the command line was not
// understood.
void PrintUsage(std::ostream& s) {
  PrintVerbSummary(s,
                   "tarncopies: the installed Tarn copies of the platform root, their products, instances and\n"
                   "the setup's install action.",
                   kHelp, "tarncopies", kTail);
}

// ---- arguments -----------------------------------------------------------------------------

struct Options {
  // Every argument that is not a switch, in the order given; the count is checked against the
  // verb's only after all arguments are read.
  std::vector<std::string> operands;
  bool help = false;
  bool tsv = false;
  bool view32 = false;
  // Set once --variant has been read with a value, even when that value failed to parse, so a
  // second --variant is reported as given twice.
  bool hasVariant = false;
  // The 32-bit value is stored bit for bit, so --variant 0xFFFFFFFF is held as -1.
  std::int32_t variant = 0;
};

// One row of the dispatch table. A switch the verb does not take is not matched by its branch in
// ReadOptions and falls through to the unknown-switch branch.
struct Verb {
  const char* name;
  std::size_t operands;  // exactly this many
  bool takesView;        // --32
  bool takesVariant;     // --variant N
  int (*run)(const Options&, std::ostream&, std::ostream&);
};

// A variant is a detection result: a decimal or 0x-prefixed hexadecimal 32-bit number.
bool ParseVariant(const std::string& text, std::int32_t* variant) {
  // strtoul would accept a sign and negate the value, so a leading - or + is refused. Empty text
  // is refused here because strtoul reads it as 0 with *end at the terminator and no error.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads 0x as hexadecimal and other digits as decimal, except that a leading 0 means
  // octal, so 010 reads as 8.
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // errno catches values beyond unsigned long; the 0xFFFFFFFF bound matters where unsigned long
  // has 64 bits, so 0x100000000 is refused.
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFul) return false;
  *variant = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return true;
}

// Reads the arguments after the verb; `why` tells the first mistake. A help switch is seen even
// when something else is wrong.
bool ReadOptions(const Verb& verb, int argc, const char* const* argv, Options* options,
                 std::string* why) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only the first mistake is kept; later ones leave the message alone.
    const auto fail = [&](const std::string& text) {
      if (why->empty()) *why = text;
    };
    // The help switch does not stop the loop; RunTarncopies looks at it before the result, so help
    // is printed even when the rest is wrong.
    if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--tsv") {
      options->tsv = true;
    } else if (arg == "--32" && verb.takesView) {
      options->view32 = true;
    } else if (arg == "--variant" && verb.takesVariant) {
      if (options->hasVariant) fail("the switch --variant is given twice");
      if (i + 1 >= argc) {
        fail("the switch --variant needs a value");
        // With no value left the switch is dropped, and hasVariant stays false.
        continue;
      }
      // argv[++i] consumes the value, so it is not also read as an operand.
      if (!ParseVariant(argv[++i], &options->variant))
        fail(std::string("--variant ") + argv[i] + ": expected a number");
      options->hasVariant = true;
    } else if (arg.size() > 1 && arg.rfind("--", 0) == 0) {
      fail("unknown switch " + arg);
    } else {
      options->operands.push_back(arg);
    }
  }
  // The operand count is checked after the switches, so a switch mistake found earlier is the one
  // reported. Example: "decide C P" gives "decide takes COPY PRODUCT PACKAGE-DIR".
  if (options->operands.size() != verb.operands) {
    std::string text = std::string(verb.name) + " takes ";
    text += verb.operands == 0 ? "no operands" : verb.operands == 1 ? "one COPY" : "COPY PRODUCT PACKAGE-DIR";
    if (why->empty()) *why = text;
  }
  return why->empty();
}

// ---- copies --------------------------------------------------------------------------------

std::string VersionText(const InstallCopy& copy) {
  // GetVersion hands back a record through raw; it is put into the unique_ptr at once, so it is
  // deleted on every return below.
  VersionRecord* raw = nullptr;
  const TarniStatus status = copy.GetVersion(&raw);
  const std::unique_ptr<VersionRecord> version(raw);
  // A failed status or a null record shows as ?, as the help for list describes.
  if (status != 0 || version == nullptr) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", version->version, version->release,
                version->modification, version->fixLevel);
  return text;
}

// The copy `name` of the chosen view, built on its own (the copy list is not needed).
std::unique_ptr<InstallCopy> OpenCopy(const std::string& name, bool view32, std::ostream& err) {
  // The copy is built even for an empty name; an empty name is refused along with a copy that
  // failed, and the name is escaped so control characters cannot break the message line.
  auto copy = std::make_unique<InstallCopy>(name.c_str(), view32, false);
  if (name.empty() || copy->IsFailed()) {
    err << "ERROR: no installed copy \"" << PrintableField(name) << "\" in the "
        << (view32 ? "32-bit" : "default") << " registry view (see tarncopies list).\n";
    return nullptr;
  }
  return copy;
}

int List(const Options& options, std::ostream& out, std::ostream& err) {
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "INSTALL PATH", "VERSION", "DEFAULT", "VIEW"}};
  bool failed = false;
  // The default view is read first, so its copies come before those of the 32-bit view; the list's
  // second argument is true only for the default view.
  for (const bool view32 : {false, true}) {
    InstallCopyList list(view32, !view32);
    // A view that cannot all be read still prints whatever copies its list walk returns; only the
    // exit status becomes 1.
    if (list.IsFailed()) {
      err << "ERROR: the copies of the " << (view32 ? "32-bit" : "default")
          << " registry view cannot all be read.\n";
      failed = true;
    }
    for (InstallCopy* copy = list.GetFirst(); copy != nullptr; copy = list.GetNext()) {
      rows.push_back({copy->Name(), copy->InstallPath(), VersionText(*copy),
                      copy->IsDefaultCopy() ? "yes" : "no", view32 ? "32" : "64"});
    }
  }
  PrintColumns(rows, options.tsv, out);
  return failed ? kFailed : kOk;
}

// The CATEGORY column's word for a record's category; any value outside the five known ones prints
// ?.
const char* CategoryName(std::uint32_t category) {
  switch (category) {
    case kCategoryServer: return "server";
    case kCategoryClient: return "client";
    case kCategoryExtender: return "extender";
    case kCategoryConnector: return "connector";
    case kCategoryDocs: return "documentation";
    default: return "?";
  }
}

int Products(const Options& options, std::ostream& out, std::ostream& err) {
  // operands[0] exists because ReadOptions enforced the verb's count of one.
  const auto copy = OpenCopy(options.operands[0], options.view32, err);
  if (copy == nullptr) return kFailed;
  InstalledProdList* list = nullptr;
  if (copy->GetProductList(&list) != 0) {
    err << "ERROR: the products of " << copy->Name() << " cannot be listed.\n";
    return kFailed;
  }
  std::vector<std::vector<std::string>> rows = {
      {"PRODUCT", "KEYWORD", "CATEGORY", "DETECTED", "INSTALLED CODE", "NAME"}};
  for (InstalledProd* product = list->GetFirst(); product != nullptr; product = list->GetNext()) {
    const ProductRecord* record = product->Record();
    // The list keeps the code a product was found under; the result is asked again, as the list
    // asked it.
    const std::uint32_t detected =
        IsProductInstalled(record->shortName, copy->InstallPath(), nullptr, copy->IsPreCopy(),
                           copy->GetView32() != 0);
    // The DETECTED column is the re-asked result as eight hex digits, such as 0x00000010 for a
    // product found under its second code.
    rows.push_back({record->shortName, record->keyword, CategoryName(record->category),
                    Hex32(detected), product->InstalledCode(), record->displayName});
  }
  PrintColumns(rows, options.tsv, out);
  return kOk;
}

int Instances(const Options& options, std::ostream& out, std::ostream& err) {
  const auto copy = OpenCopy(options.operands[0], options.view32, err);
  if (copy == nullptr) return kFailed;
  ITARNINSTANCELIST* list = nullptr;
  if (copy->GetInstanceList(&list) != 0) {
    err << "ERROR: the instances of " << copy->Name()
        << " cannot be listed (is the registry library tarngenreg.dll beside the program?).\n";
    return kFailed;
  }
  std::vector<std::vector<std::string>> rows = {{"INSTANCE", "PROFILE DIRECTORY", "CLUSTER"}};
  for (ITARNINSTANCE* instance = list->GetFirst(); instance != nullptr;
       instance = list->GetNext()) {
    // Both buffers start empty, so a column stays empty when a getter writes nothing; sizeof
    // passes each buffer's capacity.
    char profile[kProfilePathCapacity] = "", cluster[kClusterNameCapacity] = "";
    instance->GetProfilePath(profile, sizeof profile);
    instance->GetClusterName(cluster, sizeof cluster);
    rows.push_back({instance->Name(), profile, cluster});
  }
  PrintColumns(rows, options.tsv, out);
  return kOk;
}

int Decide(const Options& options, std::ostream& out, std::ostream& err) {
  const auto copy = OpenCopy(options.operands[0], options.view32, err);
  if (copy == nullptr) return kFailed;
  const std::string& product = options.operands[1];
  const std::string& packages = options.operands[2];
  // The setup knows the copy's products before it decides: detecting them sets the variant.
  copy->ProductCount();
  // --variant is applied after detection, so it replaces the variant that detection set rather
  // than being overwritten by it.
  if (options.hasVariant) copy->SetPackageVariant(options.variant);
  std::uint32_t action = 0, qualifier = 0;
  ProductActionDetails details{};
  // A nonzero status means no decision; only the product name is reported, escaped.
  if (DecideProductAction(copy.get(), product.c_str(), packages.c_str(), 0, &action, &qualifier,
                          &details) != 0) {
    err << "ERROR: no decision for " << PrintableField(product) << ".\n";
    return kFailed;
  }
  // For the pre-copy installation the versions and the variant are not taken from details: the
  // installed version shows -, an empty package version shows -, and the variant 0.
  const bool asked = !copy->IsPreCopy();
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"ACTION", Hex32(action)},
      {"QUALIFIER", Hex32(qualifier)},
      {"INSTALLED VERSION", asked ? details.installedVersion : "-"},
      {"PACKAGE VERSION", details.packageVersion[0] != '\0' ? details.packageVersion
                                                           : (asked ? "(none)" : "-")},
      {"KEYWORD", details.keyword[0] != '\0' ? details.keyword : "(none)"},
      {"DETECTED", Hex32(details.detected)},
      {"FIRST LISTED", Hex32(details.first)},
      {"VARIANT", Hex32(static_cast<std::uint32_t>(copy->IsPreCopy() ? 0 : details.variant))},
  };
  // With --tsv the field names form a heading row that PrintColumns drops, leaving one
  // tab-separated line of the eight values.
  if (options.tsv) {
    std::vector<std::vector<std::string>> rows(2);
    for (const auto& [name, value] : fields) {
      rows[0].push_back(name);
      rows[1].push_back(value);
    }
    PrintColumns(rows, true, out);
    return kOk;
  }
  // Without --tsv each field is a line of name and value aligned in two columns, after the COPY
  // and PRODUCT lines.
  std::vector<std::vector<std::string>> rows = {{"COPY", copy->Name()}, {"PRODUCT", product}};
  for (const auto& [name, value] : fields) rows.push_back({name, value});
  PrintColumns(rows, false, out);
  return kOk;
}

// The operand counts here must match the wording ReadOptions builds for a wrong count: 0 is no
// operands, 1 one COPY, any other COPY PRODUCT PACKAGE-DIR.
const Verb kVerbs[] = {
    {"list", 0, false, false, List},
    {"products", 1, true, false, Products},
    {"instances", 1, true, false, Instances},
    {"decide", 3, true, true, Decide},
};

}  // namespace

int RunTarncopies(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // No verb at all: usage to err, status 2.
  if (argc < 2) {
    PrintUsage(err);
    return kUsage;
  }
  const std::string verb = argv[1];
  // help as a verb, or a help switch in its place, prints usage to out with status 0.
  if (verb == "--help" || verb == "-h" || verb == "help") {
    PrintUsage(out);
    return kOk;
  }
  for (const Verb& v : kVerbs) {
    if (verb != v.name) continue;
    Options options;
    std::string why;
    // argv + 2 skips the program name and the verb.
    const bool read = ReadOptions(v, argc - 2, argv + 2, &options, &why);
    // Help wins over a failed read, printing only this verb's text and the exit statuses.
    if (options.help) {
      for (const auto& h : kHelp)
        if (verb == h.verb) out << h.text << kTail;
      return kOk;
    }
    if (!read) {
      err << "ERROR: " << why << " (see tarncopies " << verb << " --help).\n";
      return kUsage;
    }
    return v.run(options, out, err);
  }
  // The verb is escaped, since it comes straight from the command line.
  err << "ERROR: unknown verb \"" << PrintableField(verb) << "\".\n\n";
  PrintUsage(err);
  return kUsage;
}

}  // namespace tarn::tools
