// The trace mask: set, delete and clear in both forms, the element test with scan points and
// exclusions, arguments the mask cannot hold, the full scan-point table, the iterator, the
// flattening into bitmaps, the mask filter on the trace path, damaged tables, and one writer
// changing the mask while other threads test it (also under ThreadSanitizer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "osse/diag/ecf.h"
#include "osse/diag/trace.h"
#include "osse/diag/tracemask.h"
#include "trace_support.h"

namespace {

using tarn::test::field;
using tarn::test::TraceBlock;

constexpr std::uint32_t kAll = GTM_ALL;
constexpr std::uint32_t kPoint = GTM_OPT_SCAN_POINT;
// Worked through fid below: 1<<27 is 0x08000000, 5<<19 is 0x00280000, 2<<16 is 0x00020000, plus 32
// (0x20), giving 0x082A0020.
constexpr std::uint32_t kFid = 0x082A0020;  // product 1, component 5, sub-field 2, function 32

// Packs a function id: product from bit 27, component from bit 19, sub-field from bit 16, function
// in the low bits. Nothing is masked, so callers keep each part within its field.
constexpr std::uint32_t fid(std::uint32_t p, std::uint32_t c, std::uint32_t f, std::uint32_t sub = 0) {
  return p << 27 | c << 19 | sub << 16 | f;
}
static_assert(fid(1, 5, 32, 2) == kFid);

// A mask on the heap, cleared as a controlling tool does before use.
class TraceMask : public ::testing::Test {
 protected:
  // A zero-filled mask has no free list for scan points, so every test clears first. The tests
  // expect false from a clear of a valid mask.
  void SetUp() override { ASSERT_FALSE(gtmClearMask(m())); }
  GTM_TRC_MASK* m() { return mask_.get(); }
  const GTMScanPointTable& table() { return mask_->scanPoints; }

 private:
  // make_unique value-initialises the mask, so it starts zero-filled before the clear.
  std::unique_ptr<GTM_TRC_MASK> mask_ = std::make_unique<GTM_TRC_MASK>();
};

// ---------------------------------------------------------------------------------------------
// A change of the mask as a row of a table: set or delete with its five (six) arguments.

struct Op {
  bool set;
  std::uint32_t p, c, f, t, options;
  // Only used by a set in the scan-point form; it is the value stored with the point.
  std::uint64_t value = 0;
};
Op Set(std::uint32_t p, std::uint32_t c, std::uint32_t f, std::uint32_t type) { return {true, p, c, f, type, 0}; }
Op SetPoint(std::uint32_t p, std::uint32_t c, std::uint32_t f, std::uint32_t probe, std::uint64_t value = 0) {
  return {true, p, c, f, probe, kPoint, value};
}
Op Del(std::uint32_t p, std::uint32_t c, std::uint32_t f, std::uint32_t type) { return {false, p, c, f, type, 0}; }
Op DelPoint(std::uint32_t p, std::uint32_t c, std::uint32_t f, std::uint32_t probe) {
  return {false, p, c, f, probe, kPoint};
}
// A delete has no result, so it is reported as true, which lets tables of ops treat set and delete
// alike.
bool apply(GTM_TRC_MASK* m, const Op& op) {
  if (op.set) return gtmSetMask(m, op.p, op.c, op.f, op.t, op.options, op.value);
  gtmDelMask(m, op.p, op.c, op.f, op.t, op.options);
  return true;
}

// What a case expects afterwards: an element test, or one of the bit predicates.
struct Expect {
  // Which query observe makes: an element test, a raw product bit, one of the predicates, or one
  // of the scan-point table's counters.
  enum Kind { kElem, kProduct, kComponent, kFunction, kType, kCount, kExclusions } kind;
  std::uint32_t a, b = 0, c = 0;
  // Holds either a truth value as 0 or 1, or a count.
  std::uint64_t expected;
};
Expect Elem(std::uint32_t id, std::uint32_t type, std::uint32_t probe, bool in) {
  return {Expect::kElem, id, type, probe, in};
}
Expect Prod(std::uint32_t p, bool in) { return {Expect::kProduct, p, 0, 0, in}; }
Expect Comp(std::uint32_t p, std::uint32_t c, bool in) { return {Expect::kComponent, p, c, 0, in}; }
Expect Func(std::uint32_t id, bool in) { return {Expect::kFunction, id, 0, 0, in}; }
Expect Type(std::uint32_t p, std::uint32_t c, std::uint32_t type, bool in) {
  return {Expect::kType, p, c, type, in};
}
Expect Count(std::uint64_t n) { return {Expect::kCount, 0, 0, 0, n}; }
Expect Exclusions(std::uint64_t n) { return {Expect::kExclusions, 0, 0, 0, n}; }

// Returns the observed value in the same width as expected, so one EXPECT_EQ covers bits and
// counts.
std::uint64_t observe(const GTM_TRC_MASK* m, const Expect& e) {
  switch (e.kind) {
    case Expect::kElem: return gtmIsElemInMask(m, e.a, e.b, e.c);
    // No product predicate is called; the bit is read directly as bit p%8 of byte p/8.
    case Expect::kProduct: return (m->productBits[e.a / 8] >> (e.a % 8)) & 1;
    case Expect::kComponent: return gtmIsCompInMask(m, e.a, e.b);
    // Splits the id back into product, component and function with the same shifts as fid,
    // dropping the sub-field.
    case Expect::kFunction: return gtmIsFuncInMask(m, e.a >> 27, (e.a >> 19) & 0xFF, e.a & 0xFFFF);
    case Expect::kType: return gtmIsTypeInMask(m, e.a, e.b, e.c);
    case Expect::kCount: return m->scanPoints.count;
    case Expect::kExclusions: return m->scanPoints.exclusionCount;
  }
  // Reached only for an unknown kind; all ones matches no expected value used here.
  return ~0ull;
}

// Names the kind and its arguments so a failed expectation in a long case list can be found.
std::string describe(const Expect& e) {
  static const char* const kNames[] = {"elem", "product", "component", "function", "type", "count", "exclusions"};
  char text[96];
  std::snprintf(text, sizeof text, "%s(0x%X, %u, %u) expected %llu", kNames[e.kind], e.a, e.b, e.c,
                static_cast<unsigned long long>(e.expected));
  return text;
}

struct MaskCase {
  const char* name;
  std::vector<Op> ops;
  std::vector<Expect> expect;
};

class MaskCases : public TraceMask, public ::testing::WithParamInterface<MaskCase> {};

// Ops run in order on a freshly cleared mask, then every expectation is checked.
TEST_P(MaskCases, LeaveTheMaskAsExpected) {
  for (const Op& op : GetParam().ops) apply(m(), op);
  for (const Expect& e : GetParam().expect) EXPECT_EQ(observe(m(), e), e.expected) << describe(e);
}

const std::uint32_t kF40 = fid(1, 5, 40);
// 1056 is 1024 + 32, so its low 10 bits equal those of function 32, and the damaged-table cases
// index buckets by the id's low 10 bits.
const std::uint32_t kF1056 = fid(1, 5, 1056);  // same bucket as function 32
// Same product and function as kF40 but component 6.
const std::uint32_t kOther = fid(1, 6, 40);

// Cases of set. The normal form matches on function and type whatever the sub-field. GTM_ALL as
// type covers types 1 to 15 but not 16. The scan-point form passes the probe in the type argument
// and matches any type at that probe. Functions from 4096 up, products outside 1 to 3, and
// component 191 of product 3 are never selected. An exclusion turns off one probe only for the
// data types of that function, and needs the function in the mask.
INSTANTIATE_TEST_SUITE_P(
    Set, MaskCases,
    ::testing::Values(
        MaskCase{"normal_form_selects_by_type_and_ignores_the_subfield",
                 {Set(1, 5, 32, 3)},
                 {Elem(kFid, 3, 25, true), Elem(fid(1, 5, 32, 0), 3, 25, true), Elem(fid(1, 5, 32, 7), 3, 9, true),
                  Elem(kFid, 4, 25, false), Elem(fid(1, 5, 33), 3, 25, false), Elem(fid(1, 6, 32), 3, 25, false),
                  Elem(fid(2, 5, 32), 3, 25, false), Prod(1, true), Comp(1, 5, true), Type(1, 5, 3, true),
                  Type(1, 5, 4, false), Count(0)}},
        MaskCase{"all_types_of_one_function",
                 {Set(1, 5, 32, kAll)},
                 {Elem(kFid, 1, 0, true), Elem(kFid, 15, 0, true), Elem(kFid, 16, 0, false), Elem(kF40, 1, 0, false)}},
        MaskCase{"a_whole_component",
                 {Set(1, 5, kAll, 2)},
                 {Elem(kFid, 2, 0, true), Elem(kF40, 2, 0, true), Elem(fid(1, 5, 4095), 2, 0, true),
                  Elem(kFid, 1, 0, false), Elem(fid(1, 6, 32), 2, 0, false)}},
        MaskCase{"a_whole_product",
                 {Set(3, kAll, kAll, 1)},
                 {Elem(fid(3, 0, 1), 1, 0, true), Elem(fid(3, 189, 77), 1, 0, true), Comp(3, 190, true),
                  Elem(fid(2, 1, 1), 1, 0, false), Prod(2, false)}},
        MaskCase{"everything",
                 {Set(kAll, 0, 0, kAll)},
                 {Elem(kFid, 1, 0, true), Elem(fid(2, 31, 4095), 13, 0, true), Elem(fid(3, 190, 1), 15, 0, true),
                  Elem(fid(0, 5, 32), 1, 0, false), Elem(fid(4, 5, 32), 1, 0, false), Prod(0, true), Prod(31, true)}},
        MaskCase{"scan_point_without_type_bits",
                 {SetPoint(1, 5, 32, 25)},
                 {Elem(kFid, 9, 25, true), Elem(kFid, 1, 25, true), Elem(kFid, 99, 25, true), Elem(kFid, 9, 26, false),
                  Elem(fid(1, 5, 33), 9, 25, false), Prod(1, true), Comp(1, 5, true), Func(kFid, true),
                  Type(1, 5, 9, false), Count(1), Exclusions(0)}},
        MaskCase{"the_same_scan_point_twice_is_one",
                 {SetPoint(1, 5, 32, 25), SetPoint(1, 5, 32, 25, 77)},
                 {Count(1), Elem(kFid, 9, 25, true)}},
        MaskCase{"scan_point_form_sets_bits_as_far_as_given",
                 {SetPoint(1, 5, kAll, 25), SetPoint(2, kAll, kAll, 25)},
                 {Prod(1, true), Comp(1, 5, true), Prod(2, true), Comp(2, 0, false), Func(kFid, false), Count(0)}},
        MaskCase{"exclusion_by_delete_turns_one_probe_off",
                 {Set(1, 5, 32, 3), DelPoint(1, 5, 32, 25)},
                 {Elem(kFid, 3, 25, false), Elem(kFid, 3, 26, true), Count(1), Exclusions(1), Func(kFid, true)}},
        MaskCase{"exclusion_only_for_the_data_types",
                 {Set(1, 5, 32, 3), Set(1, 5, 32, 1), Set(1, 5, 32, 6), DelPoint(1, 5, 32, 25)},
                 {Elem(kFid, 3, 25, false), Elem(kFid, 1, 25, true), Elem(kFid, 6, 25, true)}},
        MaskCase{"exclusion_does_not_switch_other_types_on",
                 {Set(1, 5, 32, 3), DelPoint(1, 5, 32, 25)},
                 {Elem(kFid, 4, 25, false), Elem(kFid, 9, 25, false)}},
        MaskCase{"exclusion_as_a_set_value",
                 {Set(1, 5, 32, 4), SetPoint(1, 5, 32, 8, GTM_VALUE_EXCLUSION)},
                 {Elem(kFid, 4, 8, false), Elem(kFid, 4, 9, true), Exclusions(1)}},
        MaskCase{"no_exclusion_without_a_data_type_bit",
                 {Set(1, 5, 32, 1), DelPoint(1, 5, 32, 25)},
                 {Elem(kFid, 1, 25, true), Count(0)}},
        MaskCase{"no_exclusion_for_a_function_outside_the_mask",
                 {Set(1, 5, 32, 3), DelPoint(1, 5, 33, 25)},
                 {Count(0), Func(fid(1, 5, 33), false)}},
        MaskCase{"function_4096_and_above_never_selected",
                 {Set(1, 5, kAll, kAll), Set(1, 5, 5000, 3), SetPoint(1, 5, 4096, 1)},
                 {Elem(fid(1, 5, 4095), 3, 1, true), Elem(fid(1, 5, 4096), 3, 1, false),
                  Elem(fid(1, 5, 5000), 3, 1, false), Elem(fid(1, 5, 0xFFFF), 3, 1, false), Count(0)}},
        MaskCase{"component_beyond_its_product_names_no_other_slot",
                 {Set(1, 32, 8, 3), Set(1, 40, kAll, kAll)},
                 {Comp(1, 32, false), Comp(2, 0, false), Comp(2, 8, false), Elem(fid(1, 32, 8), 3, 0, false),
                  Elem(fid(2, 0, 8), 3, 0, false), Elem(fid(2, 8, 1), 3, 0, false)}},
        MaskCase{"slot_256_has_no_component_bit",
                 {Set(3, 191, 1, 3), Set(3, 190, 1, 3)},
                 {Comp(3, 191, false), Elem(fid(3, 191, 1), 3, 0, false), Elem(fid(3, 190, 1), 3, 0, true),
                  Type(3, 191, 3, false)}},
        MaskCase{"product_outside_1_to_3_ignored",
                 {Set(0, 5, 32, 3), Set(4, 5, 32, 3)},
                 {Prod(0, false), Prod(4, false), Elem(fid(0, 5, 32), 3, 0, false), Elem(fid(4, 5, 32), 3, 0, false)}},
        MaskCase{"types_16_and_above_only_by_scan_point",
                 {Set(1, 5, 32, 16), Set(1, 5, 32, kAll), SetPoint(1, 5, 32, 7)},
                 {Elem(kFid, 16, 6, false), Elem(kFid, 200, 7, true)}},
        MaskCase{"probe_above_16_bits_matches_no_scan_point",
                 {SetPoint(1, 5, 32, 7)},
                 {Elem(kFid, 9, 0x10007, false), Elem(kFid, 9, 7, true)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Cases of delete. Removing the last selection of a function clears its bits up through the
// component and the product, unless something else still holds them. A scan point also holds its
// function, component and product bits. Deleting all types of a function or component also drops
// its scan points, but not those of other keys in the same bucket. A second delete of an excluded
// probe removes the exclusion, and arguments outside the mask change nothing.
INSTANTIATE_TEST_SUITE_P(
    Delete, MaskCases,
    ::testing::Values(
        MaskCase{"only_function_of_only_component_clears_up_to_the_product",
                 {Set(2, 3, 7, 3), Del(2, 3, 7, kAll)},
                 {Func(fid(2, 3, 7), false), Comp(2, 3, false), Prod(2, false), Type(2, 3, 3, false)}},
        MaskCase{"one_of_two_components_keeps_the_product",
                 {Set(2, 3, 7, 3), Set(2, 4, 7, 3), Del(2, 3, 7, kAll)},
                 {Func(fid(2, 3, 7), false), Comp(2, 3, false), Prod(2, true), Elem(fid(2, 4, 7), 3, 0, true)}},
        MaskCase{"a_type_of_the_only_function",
                 {Set(1, 5, 32, 3), Set(1, 5, 32, 4), Del(1, 5, 32, 3)},
                 {Elem(kFid, 3, 0, false), Elem(kFid, 4, 0, true), Func(kFid, true)}},
        MaskCase{"the_last_type_of_the_only_function",
                 {Set(1, 5, 32, 3), Del(1, 5, 32, 3)},
                 {Func(kFid, false), Comp(1, 5, false), Prod(1, false)}},
        MaskCase{"a_type_while_other_functions_are_set_changes_nothing",
                 {Set(1, 5, 32, 3), Set(1, 5, 40, 3), Del(1, 5, 32, 3)},
                 {Elem(kFid, 3, 0, true), Elem(kF40, 3, 0, true)}},
        MaskCase{"all_types_of_one_of_several_functions",
                 {Set(1, 5, 32, 3), Set(1, 5, 40, 3), SetPoint(1, 5, 32, 9), SetPoint(1, 5, 40, 9),
                  Del(1, 5, 32, kAll)},
                 {Func(kFid, false), Elem(kFid, 3, 9, false), Elem(kF40, 3, 0, true), Elem(kF40, 7, 9, true), Count(1)}},
        MaskCase{"all_types_of_the_only_function_drops_its_scan_points",
                 {Set(1, 5, 32, 3), SetPoint(1, 5, 32, 9), SetPoint(1, 5, 32, 10), SetPoint(1, 6, 32, 9),
                  Del(1, 5, 32, kAll)},
                 {Count(1), Func(kFid, false), Comp(1, 5, false), Prod(1, true), Elem(fid(1, 6, 32), 7, 9, true)}},
        MaskCase{"scan_point_removed_and_bits_follow",
                 {SetPoint(1, 5, 32, 25), DelPoint(1, 5, 32, 25)},
                 {Count(0), Func(kFid, false), Comp(1, 5, false), Prod(1, false), Elem(kFid, 9, 25, false)}},
        MaskCase{"scan_point_removed_others_of_the_key_keep_the_function",
                 {SetPoint(1, 5, 32, 25), SetPoint(1, 5, 32, 26), DelPoint(1, 5, 32, 25)},
                 {Count(1), Func(kFid, true), Elem(kFid, 9, 25, false), Elem(kFid, 9, 26, true)}},
        MaskCase{"removing_an_exclusion_restores_the_probe",
                 {Set(1, 5, 32, 3), DelPoint(1, 5, 32, 25), DelPoint(1, 5, 32, 25)},
                 {Elem(kFid, 3, 25, true), Count(0), Exclusions(0)}},
        MaskCase{"a_type_of_a_component_with_others_left",
                 {Set(1, 5, kAll, 3), Set(1, 5, kAll, 4), Del(1, 5, kAll, 3)},
                 {Elem(kFid, 3, 0, false), Elem(kFid, 4, 0, true), Comp(1, 5, true)}},
        MaskCase{"the_last_type_of_a_component",
                 {Set(1, 5, kAll, 3), Del(1, 5, kAll, 3)},
                 {Comp(1, 5, false), Func(kFid, false)}},
        MaskCase{"a_component_kept_by_a_scan_point",
                 {Set(1, 5, kAll, 3), SetPoint(1, 5, 32, 25), Del(1, 5, kAll, 3)},
                 {Comp(1, 5, true), Elem(kFid, 9, 25, true), Elem(kFid, 3, 26, false)}},
        MaskCase{"all_of_a_component_with_its_scan_points",
                 {Set(1, 5, kAll, kAll), SetPoint(1, 5, 32, 25), SetPoint(1, 5, 1056, 25), SetPoint(1, 6, 32, 25),
                  Del(1, 5, kAll, kAll)},
                 {Comp(1, 5, false), Count(1), Elem(kFid, 9, 25, false), Elem(fid(1, 6, 32), 9, 25, true),
                  Elem(kF1056, 9, 25, false)}},
        MaskCase{"a_product",
                 {Set(1, kAll, kAll, kAll), Set(2, 1, 1, 1), Del(1, kAll, kAll, kAll)},
                 {Prod(1, false), Comp(1, 5, false), Elem(kFid, 1, 0, false), Elem(fid(2, 1, 1), 1, 0, true)}},
        MaskCase{"a_type_of_a_product",
                 {Set(1, kAll, kAll, 3), Set(1, kAll, kAll, 4), Del(1, kAll, kAll, 3)},
                 {Prod(1, true), Elem(kFid, 3, 0, false), Elem(kFid, 4, 0, true)}},
        MaskCase{"everything",
                 {Set(kAll, 0, 0, kAll), SetPoint(3, 2, 1, 1), Del(kAll, 0, 0, kAll)},
                 {Prod(0, false), Prod(1, false), Prod(31, false), Count(0), Elem(fid(3, 2, 1), 1, 1, false)}},
        MaskCase{"scan_point_form_needs_the_function",
                 {Set(1, 5, 32, 3), DelPoint(1, 5, kAll, 3), DelPoint(kAll, 0, 0, 3)},
                 {Elem(kFid, 3, 0, true), Count(0)}},
        MaskCase{"arguments_outside_the_mask_change_nothing",
                 {Set(1, 5, 32, 3), Del(1, 40, 32, kAll), Del(1, 5, 4096 + 32, kAll), Del(99, kAll, kAll, kAll)},
                 {Elem(kFid, 3, 0, true)}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Results of set, the empty mask, the predicates.

TEST_F(TraceMask, SetResults) {
  // Each case applies its op to the same mask in turn, so later rows see what earlier rows set.
  struct Case {
    const char* name;
    Op op;
    bool result;
  } const cases[] = {
      {"normal form", Set(1, 5, 32, 3), true},
      {"normal form, function beyond the bits", Set(1, 5, 9000, 3), true},
      {"normal form, component beyond the product", Set(2, 32, 1, 3), true},
      {"scan point", SetPoint(1, 5, 32, 1), true},
      {"scan point again", SetPoint(1, 5, 32, 1), true},
      {"scan point, bits only", SetPoint(1, kAll, kAll, 1), true},
      {"scan point, function 4096", SetPoint(1, 5, 4096, 1), false},
      {"scan point, product 4", SetPoint(4, 5, 32, 1), false},
      {"scan point, product 0", SetPoint(0, 5, 32, 1), false},
      {"scan point, component beyond the product", SetPoint(1, 32, 1, 1), false},
      {"scan point, slot 256", SetPoint(3, 191, 1, 1), false},
      {"scan point, probe above 16 bits", SetPoint(1, 5, 32, 0x10000), false},
  };
  // At the end only the point (1, 5, 32, 1) is in the table. Its second set found it again, the
  // form with GTM_ALL only set bits, and every refused set added nothing.
  for (const Case& c : cases) EXPECT_EQ(apply(m(), c.op), c.result) << c.name;
  EXPECT_EQ(table().count, 1u);
  // The refused point for component 191 of product 3 left no component bit either.
  EXPECT_FALSE(gtmIsCompInMask(m(), 3, 191));
  // A null mask is refused.
  EXPECT_FALSE(gtmSetMask(nullptr, 1, 5, 32, 3, 0, 0));
}

TEST_F(TraceMask, ClearEmptiesEverythingAndLinksTheFreeList) {
  // Fills bits and, below, 50 scan points across products 1 to 3. For example, k = 1 gives product
  // 2, component 1, function 1, probe 1, value 1.
  gtmSetMask(m(), GTM_ALL, 0, 0, GTM_ALL, 0, 0);
  for (std::uint32_t k = 1; k <= 50; ++k) ASSERT_TRUE(gtmSetMask(m(), 1 + k % 3, k % 30, k, k, kPoint, k));
  EXPECT_FALSE(gtmClearMask(m()));
  for (std::uint32_t id : {kFid, fid(2, 31, 4095), fid(3, 100, 1), 0u, 0xFFFFFFFFu})
    for (std::uint32_t type : {0u, 1u, 3u, 9u, 15u, 16u})
      for (std::uint32_t probe : {0u, 1u, 25u}) EXPECT_FALSE(gtmIsElemInMask(m(), id, type, probe)) << id << type;
  const GTM_TRC_MASK& mask = *m();
  const auto zero = [](std::uint8_t b) { return b == 0; };
  EXPECT_TRUE(std::all_of(std::begin(mask.productBits), std::end(mask.productBits), zero));
  EXPECT_TRUE(std::all_of(std::begin(mask.componentBits), std::end(mask.componentBits), zero));
  for (const GTMSlot& slot : mask.slots) {
    ASSERT_EQ(slot.typeBits[0] | slot.typeBits[1], 0);
    ASSERT_TRUE(std::all_of(std::begin(slot.functionBits), std::end(slot.functionBits), zero));
  }
  const GTMScanPointTable& t = table();
  // Entry 0 is never used, so index 0 can end a chain; the free list starts at entry 1 and every
  // bucket head is empty.
  EXPECT_EQ(t.heads[0], 1u);
  for (std::uint32_t b = 1; b <= GTM_SCAN_POINT_BUCKETS; ++b) ASSERT_EQ(t.heads[b], 0u) << b;
  EXPECT_EQ(t.entries[0].next, 0u);
  for (std::uint32_t i = 1; i < GTM_SCAN_POINT_ENTRIES; ++i) {
    ASSERT_EQ(t.entries[i].key, 0u) << i;
    // After a clear, the free entries are linked in order 1, 2, … up to the last, which ends the
    // list with 0.
    ASSERT_EQ(t.entries[i].next, i + 1 == GTM_SCAN_POINT_ENTRIES ? 0u : i + 1) << i;
  }
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.exclusionCount, 0u);
}

TEST(TraceMaskUncleared, ZeroFilledMaskIsEmptyAndTakesNoScanPoint) {
  auto mask = std::make_unique<GTM_TRC_MASK>();
  EXPECT_FALSE(gtmIsElemInMask(mask.get(), kFid, 3, 25));
  // heads[0] is 0 in a zero-filled mask, so there is no free entry, and the refused set leaves
  // even the product bit alone.
  EXPECT_FALSE(gtmSetMask(mask.get(), 1, 5, 32, 25, kPoint, 0));  // no free list yet
  EXPECT_EQ(mask->productBits[0], 0);                             // and nothing else changed
  // The normal form touches only bits, so it works without a clear.
  EXPECT_TRUE(gtmSetMask(mask.get(), 1, 5, 32, 3, 0, 0));
  EXPECT_TRUE(gtmIsElemInMask(mask.get(), kFid, 3, 25));
}

TEST(TraceMaskUncleared, NullMaskAnswersNo) {
  EXPECT_FALSE(gtmIsElemInMask(nullptr, kFid, 3, 0));
  EXPECT_FALSE(gtmClearMask(nullptr));
  gtmDelMask(nullptr, 1, 5, 32, 3, 0);
  std::uint32_t id = 0;
  std::uint64_t value = 0;
  std::uint16_t probe = 0;
  EXPECT_FALSE(gtmScanPointsHash(nullptr, &id, &value, &probe));
  EXPECT_FALSE(gtmIsProdMaskFull(nullptr));
  EXPECT_FALSE(gtmIsCompMaskFull(nullptr, 1));
}

// Each case starts from a cleared mask; the type and function predicates are asked about component
// 5 of product 1.
TEST_F(TraceMask, FullPredicates) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    // When non-zero, components 1 up to one below ecfGetNumComponents of this product each get
    // function 1 with type 1.
    std::uint32_t namedComponentsOf;  // then one function of each named component of this product
    bool typeFull, funcFull, compFull1, compFull2, prodFull;  // type/func of (1, 5)
  } const cases[] = {
      {"empty", {}, 0, false, false, false, false, false},
      {"one function, all types", {Set(1, 5, 32, kAll)}, 0, true, false, false, false, false},
      {"one component, one type", {Set(1, 5, kAll, 3)}, 0, false, true, false, false, false},
      {"product 1", {Set(1, kAll, kAll, kAll)}, 0, true, true, true, false, false},
      {"product 1 less one component", {Set(1, kAll, kAll, kAll), Del(1, 7, kAll, kAll)}, 0, true, true, false,
       false, false},
      {"every named component of product 2", {}, 2, false, false, false, true, false},
      {"everything", {Set(kAll, 0, 0, kAll)}, 0, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    gtmClearMask(m());
    for (const Op& op : c.ops) apply(m(), op);
    // Component 0 is skipped, and product 2 still counts as full.
    for (std::uint32_t comp = 1; c.namedComponentsOf != 0 && comp < ecfGetNumComponents(c.namedComponentsOf); ++comp)
      gtmSetMask(m(), c.namedComponentsOf, comp, 1, 1, 0, 0);
    EXPECT_EQ(gtmIsTypeMaskFull(m(), 1, 5), c.typeFull) << c.name;
    EXPECT_EQ(gtmIsFuncMaskFull(m(), 1, 5), c.funcFull) << c.name;
    EXPECT_EQ(gtmIsCompMaskFull(m(), 1), c.compFull1) << c.name;
    EXPECT_EQ(gtmIsCompMaskFull(m(), 2), c.compFull2) << c.name;
    EXPECT_EQ(gtmIsProdMaskFull(m()), c.prodFull) << c.name;
  }
  // A product beyond 3 and component 40 of product 1 are never full, even after the everything
  // case.
  EXPECT_FALSE(gtmIsCompMaskFull(m(), 4));
  EXPECT_FALSE(gtmIsTypeMaskFull(m(), 1, 40));
}

// ---------------------------------------------------------------------------------------------
// The full table.

TEST_F(TraceMask, FullTableRefusesTheNextScanPointAndChangesNothing) {
  // 1999 points over products 1 and 2 (components 1-20, functions 1-50), several per bucket.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> added;
  // k below 1999 keeps k / 2000 at 0, so the probe is k % 7. The product, component and function
  // follow from k uniquely, so no two points repeat. For example, k = 41 gives product 2,
  // component 1, function 2, probe 6.
  for (std::uint32_t k = 0; added.size() < GTM_SCAN_POINT_ENTRIES - 1; ++k)
    added.emplace_back(1 + k % 2, 1 + (k / 2) % 20, 1 + (k / 40) % 50, k / 2000 + k % 7);
  for (const auto& [p, c, f, probe] : added) ASSERT_TRUE(gtmSetMask(m(), p, c, f, probe, kPoint, 0));
  EXPECT_EQ(table().count, GTM_SCAN_POINT_ENTRIES - 1);
  // An empty free list: entry 0 is reserved, so GTM_SCAN_POINT_ENTRIES - 1 points fill the table.
  EXPECT_EQ(table().heads[0], 0u);

  EXPECT_FALSE(gtmSetMask(m(), 3, 9, 9, 9, kPoint, 0));  // the 2000th
  // A set refused for lack of room sets no product or component bits either.
  EXPECT_FALSE(gtmIsCompInMask(m(), 3, 9));
  EXPECT_EQ(m()->productBits[0] & (1 << 3), 0);
  EXPECT_EQ(table().count, GTM_SCAN_POINT_ENTRIES - 1);
  // An exclusion that does not fit is not added either; the probe stays traced.
  gtmSetMask(m(), 1, 1, 1, 3, 0, 0);
  gtmDelMask(m(), 1, 1, 1, 500, kPoint);
  EXPECT_TRUE(gtmIsElemInMask(m(), fid(1, 1, 1), 3, 500));
  // A point that is there already is still found and reported as set.
  const auto [p0, c0, f0, probe0] = added.front();
  EXPECT_TRUE(gtmSetMask(m(), p0, c0, f0, probe0, kPoint, 0));
  // Type 9 has no type bit, so each match here comes from its scan point alone.
  for (const auto& [p, c, f, probe] : added) ASSERT_TRUE(gtmIsElemInMask(m(), fid(p, c, f), 9, probe));

  // One removed: its entry serves the next point.
  gtmDelMask(m(), p0, c0, f0, probe0, kPoint);
  EXPECT_TRUE(gtmSetMask(m(), 3, 9, 9, 9, kPoint, 0));
  EXPECT_TRUE(gtmIsElemInMask(m(), fid(3, 9, 9), 9, 9));
  EXPECT_FALSE(gtmSetMask(m(), 3, 9, 9, 10, kPoint, 0));
}

// ---------------------------------------------------------------------------------------------
// The iterator: its cursor is one per process and never reset, so each case runs in a child.

TEST_F(TraceMask, ScanPointsHashWalksTheTableOncePerProcess) {
  gtmSetMask(m(), 1, 5, 32, 25, kPoint, 7);
  gtmSetMask(m(), 2, 3, 1056, 1, kPoint, GTM_VALUE_EXCLUSION);
  gtmSetMask(m(), 3, 100, 4095, 0xFFFF, kPoint, 1);
  gtmSetMask(m(), 2, 3, 1056, 2, kPoint, 9);
  // The point (2, 3, 1056, 2) is set and then deleted.
  gtmDelMask(m(), 2, 3, 1056, 2, kPoint);  // a freed entry is skipped
  const std::set<std::tuple<std::uint32_t, std::uint64_t, std::uint16_t>> expected = {
      {fid(1, 5, 32), 7, 25}, {fid(2, 3, 1056), GTM_VALUE_EXCLUSION, 1}, {fid(3, 100, 4095), 1, 0xFFFF}};
  // The cursor lives in the process, so a forked child starts from the parent's cursor, which
  // never walked. The child's return value comes back as status.
  const int status = tarn::test::InChild([&] {
    std::set<std::tuple<std::uint32_t, std::uint64_t, std::uint16_t>> seen;
    std::uint32_t id = 0;
    std::uint64_t value = 0;
    std::uint16_t probe = 0;
    int calls = 0;
    while (gtmScanPointsHash(m(), &id, &value, &probe) && ++calls < 100) seen.emplace(id, value, probe);
    if (seen != expected || calls != 3) return 1;
    id = 0;
    // Even with the id reset to 0, a finished walk keeps returning false.
    if (gtmScanPointsHash(m(), &id, &value, &probe)) return 2;  // walked: the cursor stays at the end
    return 0;
  });
  EXPECT_EQ(status, 0);

  // The first call's starting entry writes nothing: a non-zero id of the caller counts as found.
  const int first = tarn::test::InChild([&] {
    // Sentinel values show whether the first call wrote anything.
    std::uint32_t id = 0x1234;
    std::uint64_t value = 5;
    std::uint16_t probe = 6;
    if (!gtmScanPointsHash(m(), &id, &value, &probe) || id != 0x1234 || value != 5 || probe != 6) return 1;
    return 0;
  });
  EXPECT_EQ(first, 0);
}

// ---------------------------------------------------------------------------------------------
// Flattening into bitmaps.

struct ReplicateCase {
  const char* name;
  std::vector<Op> ops;
  // Each list must match exactly; expectOnly compares whole arrays, so a stray bit fails.
  std::vector<std::uint32_t> products, components, functions;  // bits expected set (and no other)
  // Types 0 to 15 as one number: typeBits[0] is the low byte, typeBits[1] the high byte.
  std::uint32_t types;
  std::uint8_t summary;
};

// Builds the wanted bitmap with bit n%8 of byte n/8 for each n, then compares all bytes. For
// example, function 32 is byte 4, bit 0.
void expectOnly(const std::uint8_t* bits, std::size_t bytes, const std::vector<std::uint32_t>& set, const char* what) {
  std::vector<std::uint8_t> want(bytes, 0);
  for (std::uint32_t n : set) want[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
  EXPECT_EQ(std::vector<std::uint8_t>(bits, bits + bytes), want) << what;
}

class Replicate : public TraceMask, public ::testing::WithParamInterface<ReplicateCase> {};

// Flattens the same mask twice, once into a GTMask and once into GTraceOptions, and expects the
// same bits in both.
TEST_P(Replicate, IntoAGTMaskAndTheOptions) {
  const ReplicateCase& c = GetParam();
  for (const Op& op : c.ops) apply(m(), op);
  GTMask flat{};
  gtmReplicateMask(m(), &flat);
  expectOnly(flat.productBits, 4, c.products, "products");
  expectOnly(flat.componentBits, 32, c.components, "components");
  expectOnly(flat.functionBits, 512, c.functions, "functions");
  EXPECT_EQ(flat.typeBits[0] | flat.typeBits[1] << 8, c.types);
  EXPECT_EQ(flat.summary, c.summary);

  auto options = std::make_unique<GTraceOptions>();
  gtmReplicateMask(m(), options.get());
  EXPECT_EQ(std::memcmp(options->typeBitmap, flat.typeBits, 2), 0);
  EXPECT_EQ(std::memcmp(options->productBitmap, flat.productBits, 4), 0);
  EXPECT_EQ(std::memcmp(options->componentBitmap, flat.componentBits, 32), 0);
  EXPECT_EQ(std::memcmp(options->functionBitmap, flat.functionBits, 512), 0);
  // The summary byte lands in the first sub-field bitmap byte, and the second stays 0.
  EXPECT_EQ(options->subfieldBitmap[0], c.summary);
  EXPECT_EQ(options->subfieldBitmap[1], 0);
}

// Half-open, so range(1, n) gives 1 to n - 1, the named functions in the component case.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {  // from .. to - 1
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = from; n < to; ++n) out.push_back(n);
  return out;
}

// The summary is 0xFF whenever a type from 1 up is selected, and 0 for the empty mask and type 0
// alone. A whole component gives bits only for the functions its name table counts, and function
// 4000 is not taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, Replicate,
    ::testing::Values(
        ReplicateCase{"one_function_one_type", {Set(1, 5, 32, 3)}, {1}, {5}, {32}, 1u << 3, 0xFF},
        ReplicateCase{"scan_point_takes_both_extra_type_sets", {SetPoint(1, 5, 32, 25)}, {1}, {5}, {32}, 0xAFF8, 0xFF},
        ReplicateCase{"type_0_is_not_copied", {Set(1, 5, 32, 0)}, {1}, {5}, {32}, 0, 0},
        ReplicateCase{"a_component_gives_its_named_functions",
                      {Set(1, 5, kAll, 2)},
                      {1},
                      {5},
                      range(1, ecfGetNumFunctions(1, 5)),
                      1u << 2,
                      0xFF},
        ReplicateCase{"product_2_components_by_index",
                      {Set(2, 3, 7, 4), Set(2, 1, 9, 13)},
                      {2},
                      {1, 3},
                      {7, 9},
                      1u << 4 | 1u << 13,
                      0xFF},
        ReplicateCase{"functions_beyond_the_name_tables_are_not_taken",
                      {Set(1, 5, 4000, 3)},
                      {1},
                      {5},
                      {},
                      1u << 3,
                      0xFF},
        ReplicateCase{"empty", {}, {}, {}, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Flattening ORs into the destination; bits it already holds stay.
TEST_F(TraceMask, ReplicateOnlyAddsToTheDestination) {
  gtmSetMask(m(), 1, 5, 32, 3, 0, 0);
  GTMask flat{};
  std::memset(&flat, 0, sizeof flat);
  flat.functionBits[100] = 0x81;
  flat.typeBits[1] = 0x80;
  flat.productBits[0] = 0x08;
  gtmReplicateMask(m(), &flat);
  EXPECT_EQ(flat.functionBits[100], 0x81);
  // Function 32 is bit 0 of byte 4.
  EXPECT_EQ(flat.functionBits[4], 0x01);  // function 32
  EXPECT_EQ(flat.typeBits[0], 0x08);
  EXPECT_EQ(flat.typeBits[1], 0x80);
  // Product 1 adds 0x02 to the 0x08 already there.
  EXPECT_EQ(flat.productBits[0], 0x08 | 0x02);
}

// ---------------------------------------------------------------------------------------------
// The mask filter on the trace path.

class TraceMaskFilter : public ::testing::Test {
 protected:
  // Detaching before and after each test keeps a trace left attached elsewhere from taking these
  // records.
  void SetUp() override { gtraceDetach(); }
  void TearDown() override { gtraceDetach(); }
};

using SeenRecord = std::tuple<std::uint32_t, std::uint16_t, std::uint16_t>;  // function id, type, probe

// Record fields as read here: offset 20 is the function id, 32 the type, 36 the probe.
std::vector<SeenRecord> recorded(TraceBlock& block) {
  std::vector<SeenRecord> out;
  for (const auto& r : block.records())
    out.emplace_back(field<std::uint32_t>(r, 20), field<std::uint16_t>(r, 32), field<std::uint16_t>(r, 36));
  return out;
}

// Eight points from this thread on kFid, kOther and a function of product 2, so the expected lists
// below follow call order.
void emitSample() {
  _gtraceEntry(1, 0, kFid, 0, 1000000);
  _gtraceVar(1, 0, kFid, 25, 3, 0);
  _gtraceVar(1, 0, kFid, 26, 3, 0);
  _gtraceError(1, 0, kFid, 25, 4, 0, 0);
  _gtraceVar(1, 0, kOther, 7, 3, 0);
  _gtraceVar(1, 0, kOther, 8, 3, 0);
  _gtraceMarker(1, 0, fid(2, 1, 1), 7, 3);
  _gtraceExit(1, 0, kFid, nullptr, 0, 0);
}

TEST_F(TraceMaskFilter, RecordsOnlyMaskedPoints) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::vector<Op> ops;
    std::vector<SeenRecord> expected;
  } const cases[] = {
      {"types_of_a_function",
       GTRACE_FLAG_MASK,
       {Set(1, 5, 32, 3), Set(1, 5, 32, 2)},
       {{kFid, 3, 25}, {kFid, 3, 26}, {kFid, 2, 0}}},
      {"with_an_exclusion_and_a_scan_point",
       GTRACE_FLAG_MASK,
       {Set(1, 5, 32, 3), DelPoint(1, 5, 32, 26), SetPoint(1, 6, 40, 7)},
       {{kFid, 3, 25}, {kOther, 3, 7}}},
      {"empty_mask_records_nothing", GTRACE_FLAG_MASK, {}, {}},
      {"without_the_flag_the_mask_is_not_asked", 0, {Set(1, 5, 32, 3)}, {}},  // every point recorded: 8
      {"with_timestamps", GTRACE_FLAG_MASK | GTRACE_FLAG_TIMESTAMP, {Set(2, kAll, kAll, kAll)}, {{fid(2, 1, 1), 3, 7}}},
  };
  // Each case starts a new block with its own flags and cleared mask, then emits the same sample.
  for (const Case& c : cases) {
    TraceBlock block;
    block.options().flags = c.flags;
    gtmClearMask(&block.options().mask);
    for (const Op& op : c.ops) apply(&block.options().mask, op);
    ASSERT_EQ(block.start(), 0u) << c.name;
    emitSample();
    const auto seen = recorded(block);
    // Without GTRACE_FLAG_MASK the mask is not consulted, so all eight points are recorded.
    if (c.flags == 0)
      EXPECT_EQ(seen.size(), 8u) << c.name;
    else
      EXPECT_EQ(seen, c.expected) << c.name;
    // Detaches before the next case's block is started.
    gtraceDetach();
  }
}

TEST_F(TraceMaskFilter, ChangesOfTheLiveMaskTakeEffect) {
  TraceBlock block;
  block.options().flags = GTRACE_FLAG_MASK;
  gtmClearMask(&block.options().mask);
  ASSERT_EQ(block.start(), 0u);
  GTraceOptions* live = nullptr;
  // The options of the started trace; changes to their mask are seen by the next trace call.
  ASSERT_EQ(gtraceGetOptionsPtr(&live), 0u);
  _gtraceVar(1, 0, kFid, 25, 3, 0);
  ASSERT_TRUE(gtmSetMask(&live->mask, 1, 5, 32, 25, kPoint, 0));
  _gtraceVar(1, 0, kFid, 25, 3, 0);
  gtmDelMask(&live->mask, 1, 5, 32, 25, kPoint);
  _gtraceVar(1, 0, kFid, 25, 3, 0);
  // Only the middle call falls between the set and the delete, so only it is recorded.
  EXPECT_EQ(recorded(block), (std::vector<SeenRecord>{{kFid, 3, 25}}));
}

// With GTRACE_FLAG_BITMAPS the filter reads the flattened bitmaps, so the mask is copied into the
// options before start. The result matches the first mask-filter case.
TEST_F(TraceMaskFilter, ReplicatedMaskDrivesTheBitmapFilter) {
  TraceBlock block;
  block.options().flags = GTRACE_FLAG_BITMAPS;
  GTM_TRC_MASK& mask = block.options().mask;
  gtmClearMask(&mask);
  gtmSetMask(&mask, 1, 5, 32, 3, 0, 0);
  gtmSetMask(&mask, 1, 5, 32, 2, 0, 0);
  gtmReplicateMask(&mask, &block.options());
  ASSERT_EQ(block.start(), 0u);
  emitSample();
  EXPECT_EQ(recorded(block), (std::vector<SeenRecord>{{kFid, 3, 25}, {kFid, 3, 26}, {kFid, 2, 0}}));
}

// ---------------------------------------------------------------------------------------------
// Damaged tables: a mask in shared memory may hold anything; walks stay bounded and inside.

TEST_F(TraceMask, DamagedScanPointTablesNeitherLoopNorStrayOutside) {
  struct Case {
    const char* name;
    void (*damage)(GTMScanPointTable&);
  } const cases[] = {
      {"chain_cycle",
       [](GTMScanPointTable& t) {
         // The bucket of kFid: its low 10 bits are 32, so its head is heads[33]. The last number
         // in each entry is its next link, 1 to 2 and 2 back to 1.
         t.heads[(kFid & 0x3FF) + 1] = 1;
         t.entries[1] = {0x11, 0, 0, 1, 2, {}};
         t.entries[2] = {0x22, 0, 0, 1, 1, {}};
         t.count = 2;
         t.exclusionCount = 1;
       }},
      {"self_loop",
       [](GTMScanPointTable& t) {
         t.heads[(kFid & 0x3FF) + 1] = 5;
         // Entry 5 links to itself.
         t.entries[5] = {0x11, 0, 2, 1, 5, {}};
         t.count = 1;
         t.exclusionCount = 1;
       }},
      {"indices_beyond_the_table",
       [](GTMScanPointTable& t) {
         // Every link points past the end of the table.
         for (auto& h : t.heads) h = 0xFFFF;
         for (auto& e : t.entries) e.next = 0xFFFF;
         t.count = 5;
         t.exclusionCount = 5;
       }},
      {"all_ones", [](GTMScanPointTable& t) { std::memset(&t, 0xFF, sizeof t); }},
      {"free_list_into_a_used_entry",
       [](GTMScanPointTable& t) {
         // The free list starts at an entry that still holds a key.
         t.heads[0] = 3;
         t.entries[3].key = 0x77;
       }},
      {"odd_sequence_word_of_a_dead_writer", [](GTMScanPointTable& t) { t.version = 7; }},
  };
  for (const Case& c : cases) {
    gtmClearMask(m());
    // Puts kFid's function in the mask so the lookups below walk its bucket.
    gtmSetMask(m(), 1, 5, 32, 3, 0, 0);
    c.damage(m()->scanPoints);
    // Each of these walks the damaged chains; none may hang or fault.
    gtmIsElemInMask(m(), kFid, 3, 25);
    // Type 9 has no type bit, and the damaged keys do not match kFid, so nothing may report it
    // present.
    EXPECT_FALSE(gtmIsElemInMask(m(), kFid, 9, 25)) << c.name;
    gtmSetMask(m(), 1, 5, 32, 25, kPoint, 0);
    gtmDelMask(m(), 1, 5, 32, 26, kPoint);
    gtmDelMask(m(), 1, 5, kAll, kAll, 0);
    GTMask flat{};
    gtmReplicateMask(m(), &flat);
    EXPECT_FALSE(gtmClearMask(m())) << c.name;
    // After a clear, the free list starts at entry 1 again and the sequence word is even, with no
    // change in progress.
    EXPECT_EQ(table().heads[0], 1u) << c.name;  // a clear repairs the table
    EXPECT_EQ(table().version % 2, 0u) << c.name;
    // The repaired table accepts and finds a new point.
    ASSERT_TRUE(gtmSetMask(m(), 1, 5, 32, 25, kPoint, 0)) << c.name;
    EXPECT_TRUE(gtmIsElemInMask(m(), kFid, 9, 25)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// One writer changes the mask while readers test it. The writer churns scan points and
// exclusions in the same buckets as points that stay throughout; a reader must always find the
// steady points as they are, whatever entry it stands on when a removal frees it for reuse.

TEST_F(TraceMask, ReadersSeeSteadyPointsWhileOneWriterChurns) {
  GTM_TRC_MASK* mask = m();
  // Steady: a scan point (no type bits) in component 5, an exclusion under type 3 in component 6.
  ASSERT_TRUE(gtmSetMask(mask, 1, 5, 32, 1, kPoint, 0));
  ASSERT_TRUE(gtmSetMask(mask, 1, 6, 32, 0, 0, 0));
  ASSERT_TRUE(gtmSetMask(mask, 1, 6, 32, 3, 0, 0));
  // Type 3 is set on this function, so the delete of probe 5 becomes an exclusion.
  gtmDelMask(mask, 1, 6, 32, 5, kPoint);  // the exclusion
  ASSERT_EQ(mask->scanPoints.exclusionCount, 1u);
  const std::uint32_t steady = fid(1, 5, 32), excluded = fid(1, 6, 32);

  // Relaxed is enough for stop: it only ends the loops, and join orders the counters' final
  // values.
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0}, tests{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      long local = 0, bad = 0;
      // Each reader runs at least 2000 rounds even if the writer ends first.
      while (!stop.load(std::memory_order_relaxed) || local < 2000) {
        if (!gtmIsElemInMask(mask, steady, 9, 1)) ++bad;     // always on
        if (gtmIsElemInMask(mask, steady, 9, 999)) ++bad;    // never on
        if (gtmIsElemInMask(mask, excluded, 3, 5)) ++bad;    // always off
        if (!gtmIsElemInMask(mask, excluded, 3, 6)) ++bad;   // always on
        ++local;
      }
      // Each reader adds its totals once, so the counters are touched only at the end.
      wrong += bad;
      tests += local;
    });

  // Same bucket as function 32: functions 1056, 2080, 3104; the same key with other probes; and
  // exclusions coming and going under the steady one.
  for (int round = 0; round < 3000; ++round) {
    // Functions 1056, 2080 and 3104 are 32 plus 1024, 2048 and 3072, so all share the bucket of
    // the steady point in component 5. probe & 2 stores value 2 for probes 2 and 3, and 0 for 4
    // and 5.
    for (std::uint32_t f : {32u, 1056u, 2080u, 3104u})
      for (std::uint32_t probe = 2; probe < 6; ++probe) gtmSetMask(mask, 1, 5, f, probe, kPoint, probe & 2);
    // Adds an exclusion next to the steady one; the second delete below removes it again.
    gtmDelMask(mask, 1, 6, 32, 7, kPoint);  // another exclusion
    // Deletes in an order unlike the sets, so entries are freed from varied places in the chain.
    for (std::uint32_t f : {1056u, 32u, 3104u, 2080u})
      for (std::uint32_t probe = 5; probe >= 2; --probe) gtmDelMask(mask, 1, 5, f, probe, kPoint);
    gtmDelMask(mask, 1, 6, 32, 7, kPoint);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(tests.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Only the steady point and the steady exclusion remain, and the even sequence word shows no
  // change left open.
  EXPECT_EQ(mask->scanPoints.count, 2u);
  EXPECT_EQ(mask->scanPoints.exclusionCount, 1u);
  EXPECT_EQ(mask->scanPoints.version % 2, 0u);
}

// The same across processes: the mask in shared memory, a writer process churning it while this
// process reads, then the writer killed wherever it stands. Reads go on (bounded: a writer that
// died inside a change is waited for a limited time), and a clear makes the mask sound again.
TEST(TraceMaskShared, ReaderProcessBesideAWriterProcessThatIsKilled) {
  // A shared anonymous mapping stays shared with the forked writer, and it starts zero-filled, so
  // the clear below is needed before any scan point.
  void* memory = ::mmap(nullptr, sizeof(GTM_TRC_MASK), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* mask = static_cast<GTM_TRC_MASK*>(memory);
  gtmClearMask(mask);
  ASSERT_TRUE(gtmSetMask(mask, 1, 5, 32, 1, kPoint, 0));
  const std::uint32_t steady = fid(1, 5, 32);
  // The sequence word grows with each change, so a rise shows the writer has run.
  const std::uint64_t versionBefore = mask->scanPoints.version;

  const pid_t writer = ::fork();
  // The writer never leaves its loop; it ends only by the kill below.
  if (writer == 0) {
    for (;;)
      for (std::uint32_t f : {32u, 1056u, 2080u}) {
        for (std::uint32_t probe = 2; probe < 6; ++probe) gtmSetMask(mask, 1, 5, f, probe, kPoint, probe & 2);
        for (std::uint32_t probe = 2; probe < 6; ++probe) gtmDelMask(mask, 1, 5, f, probe, kPoint);
      }
  }
  ASSERT_GT(writer, 0);
  long wrong = 0;
  // Read until the writer has visibly made many changes (no clock: the sequence word counts them).
  for (long k = 0; k < 200000 || __atomic_load_n(&mask->scanPoints.version, __ATOMIC_RELAXED) < versionBefore + 2000;
       ++k) {
    if (!gtmIsElemInMask(mask, steady, 9, 1)) ++wrong;
    if (gtmIsElemInMask(mask, steady, 9, 999)) ++wrong;
    if (k > 50000000) break;  // a writer that never ran: the expectation below says so
  }
  EXPECT_GE(__atomic_load_n(&mask->scanPoints.version, __ATOMIC_RELAXED), versionBefore + 2000);
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(wrong, 0);

  // Whatever the writer left, the readers return, and a clear repairs the mask.
  gtmIsElemInMask(mask, steady, 9, 1);
  gtmIsElemInMask(mask, steady, 9, 3);
  // The clear leaves an even sequence word and a fresh free list.
  gtmClearMask(mask);
  EXPECT_EQ(mask->scanPoints.version % 2, 0u);
  ASSERT_TRUE(gtmSetMask(mask, 1, 5, 32, 1, kPoint, 0));
  EXPECT_TRUE(gtmIsElemInMask(mask, steady, 9, 1));
  // Probe 2 was one of the writer's, and after the clear it is gone.
  EXPECT_FALSE(gtmIsElemInMask(mask, steady, 9, 2));
  ::munmap(memory, sizeof(GTM_TRC_MASK));
}

}  // namespace
