// The trace mask: which trace points the mask filter (option flag 0x2000) lets through.
//
// The mask is plain data with no pointers, because it lives inside the trace options and so
// inside the trace control block, which several processes may map at different addresses. This
// header fixes its layout, byte for byte, and declares the operations on it (tracemask.cpp).
//
// Component slots: component c of product p uses slot base(p) + c, with base 1, 33 and 65 for
// products 1, 2 and 3 (32, 32 and 192 slots); slot 0 is never used. Bit sets are little-endian
// bit arrays: bit n is bit n mod 8 of byte n / 8. The component bit set has 256 bits, so slot 256
// (component 191 of product 3) has no component bit: the mask treats it as out of range, like a
// component beyond its product's slots (which would otherwise name a slot of the next product).
//
// What the mask holds:
// - per slot, record-type bits (16) and function bits (4096: functions 0 to 4095);
// - the scan points: single probes (function id with bits 16-18 cleared, probe) in a small hash
//   table. A scan point switches its probe on where the slot's type bit for the record is off;
//   a scan point whose value has bit 1 set (an exclusion) switches its probe off for the data
//   types (3, 4, 5, 11, 13, 15) where the type bit is on.
//
// Calling sequence of a controlling tool:
//
//     gtmClearMask(&options->mask);              // once: links the free list of scan points
//     gtmSetMask(&options->mask, 1, 5, GTM_ALL, GTM_ALL, 0, 0);          // a component, all types
//     gtmSetMask(&options->mask, 1, 5, 32, 25, GTM_OPT_SCAN_POINT, 0);  // one probe
//     gtmDelMask(&options->mask, 1, 5, 40, 10, GTM_OPT_SCAN_POINT);      // one probe off
//     options->flags |= GTRACE_FLAG_MASK;        // then gtraceInitialize or gtraceSetOptions
//
// An argument GTM_ALL (0xFFFFFFFF) means "all" for product, component, function and type.
//
// Function numbers of 4096 or more have no function bit. The mask never selects them:
// gtmIsElemInMask answers false for them, the normal form of gtmSetMask sets no function bit for
// them, and the scan-point form refuses to add a scan point for them (it could never be found),
// returning false. The same holds for a product other than 1 to 3, a component beyond its
// product's slots and a probe above 0xFFFF: set ignores them (the scan-point form returns false
// when it was asked for such a point), the tests answer false.
//
// Concurrency. Trace points in any thread and process read the mask without a lock while a
// controlling tool may change it (one writer at a time: the mask has no writer lock, so two tools
// changing one mask at once is the callers' business):
// - every bit-set byte is read and written with single-byte atomic operations (relaxed): a reader
//   sees each bit either before or after a change;
// - the scan-point table is guarded by a sequence word (`version`, in bytes the layout leaves
//   reserved): the writer makes it odd before it touches entries, heads or counts, stores them
//   with release stores, and makes it even again with a release store after; a reader loads it,
//   reads what it needs with acquire loads (so none passes the next load), loads it again, and
//   retries when it was odd or has moved. So a reader takes a scan point either as it was
//   before a change or as it is after, never an entry half rewritten, nor a chain that a removal
//   led into another bucket. The writer bumps the word once per added or removed entry, so a
//   reader waits at most for one such step;
// - a reader that finds the word odd for long (200 ms: a writer killed or stopped in the middle
//   of a change) stops waiting and takes the table as it stands; the process keeps
//   that odd value, so that later readers finding it still there do not wait for it again;
// - every walk over a chain or the free list stops after as many steps as the table has entries
//   and at any index beyond the table, so damaged or racing contents never make it loop or read
//   outside the mask.
// gtmClearMask counts the sequence word on rather than zeroing it, so that readers racing with
// the clear see it move; a zero-filled block is an empty mask all the same.
#pragma once

#include <cstddef>
#include <cstdint>

struct GTraceOptions;

inline constexpr std::uint32_t GTM_SLOT_COUNT = 257;
inline constexpr std::uint32_t GTM_SCAN_POINT_ENTRIES = 2000;
inline constexpr std::uint32_t GTM_SCAN_POINT_BUCKETS = 1024;
inline constexpr std::uint32_t GTM_FUNCTION_LIMIT = 4096;    // function numbers with a bit

inline constexpr std::uint32_t GTM_ALL = 0xFFFFFFFF;          // "all" for any argument
inline constexpr std::uint32_t GTM_OPT_SCAN_POINT = 0x1;      // options: typeOrProbe is a probe
inline constexpr std::uint64_t GTM_VALUE_EXCLUSION = 0x2;     // scan-point value: switches off
inline constexpr std::uint32_t GTM_DATA_TYPES = 0xA838;       // types 3, 4, 5, 11, 13, 15
inline constexpr std::uint32_t GTM_SCAN_POINT_TYPES = 0x07C0; // types 6 to 10

struct GTMSlot {
  std::uint8_t typeBits[2];         // bit t: record type t
  std::uint8_t functionBits[512];   // bit f: function number f (0 to 4095)
};
static_assert(sizeof(GTMSlot) == 514 && offsetof(GTMSlot, functionBits) == 2);

struct GTMScanPoint {
  std::uint32_t key;                // function id with bits 16-18 cleared; 0 when free
  std::uint32_t reserved1;
  std::uint64_t value;              // caller-defined; bit 1 (value 2) marks an exclusion
  std::uint16_t probe;
  std::uint16_t next;               // next entry of the chain, 0 at the end
  std::uint8_t reserved2[4];
};
static_assert(sizeof(GTMScanPoint) == 24 && offsetof(GTMScanPoint, key) == 0 &&
              offsetof(GTMScanPoint, reserved1) == 4 && offsetof(GTMScanPoint, value) == 8 &&
              offsetof(GTMScanPoint, probe) == 16 && offsetof(GTMScanPoint, next) == 18 &&
              offsetof(GTMScanPoint, reserved2) == 20);

struct GTMScanPointTable {
  GTMScanPoint entries[GTM_SCAN_POINT_ENTRIES];     // entry 0 is never used
  std::uint16_t heads[GTM_SCAN_POINT_BUCKETS + 1];  // [0]: free list; [b]: bucket b
  std::uint8_t reserved[2];
  std::uint32_t version;            // sequence word of the writer (see Concurrency above)
  std::uint64_t count;              // scan points in the table
  std::uint64_t exclusionCount;     // of which exclusions
};
static_assert(sizeof(GTMScanPointTable) == 50072 && offsetof(GTMScanPointTable, heads) == 48000 &&
              offsetof(GTMScanPointTable, reserved) == 50050 && offsetof(GTMScanPointTable, version) == 50052 &&
              offsetof(GTMScanPointTable, count) == 50056 && offsetof(GTMScanPointTable, exclusionCount) == 50064);

struct GTM_TRC_MASK {
  std::uint8_t productBits[4];      // bit p: product p is (partly) traced
  std::uint8_t componentBits[32];   // bit base(p) + c: component c of product p
  GTMSlot slots[GTM_SLOT_COUNT];
  std::uint8_t reserved[2];
  GTMScanPointTable scanPoints;
};
static_assert(sizeof(GTM_TRC_MASK) == 182208 && alignof(GTM_TRC_MASK) == 8);
static_assert(offsetof(GTM_TRC_MASK, productBits) == 0 && offsetof(GTM_TRC_MASK, componentBits) == 4 &&
              offsetof(GTM_TRC_MASK, slots) == 36 && offsetof(GTM_TRC_MASK, reserved) == 132134 &&
              offsetof(GTM_TRC_MASK, scanPoints) == 132136);

// The flat bitmaps of the mask, as the bitmap filter of the trace options reads them. In the
// options they are typeBitmap, productBitmap, componentBitmap, functionBitmap, and the summary
// byte is the first byte of subfieldBitmap (0xFF: every sub-field passes).
struct GTMask {
  std::uint8_t typeBits[2];
  std::uint8_t productBits[4];
  std::uint8_t componentBits[32];   // bit c: component index c (not the slot)
  std::uint8_t functionBits[512];
  std::uint8_t summary;             // 0xFF when any type bit was copied
};
static_assert(sizeof(GTMask) == 551 && offsetof(GTMask, productBits) == 2 && offsetof(GTMask, componentBits) == 6 &&
              offsetof(GTMask, functionBits) == 38 && offsetof(GTMask, summary) == 550);

// Sets what the arguments name. options bit 0 clear: typeOrProbe is a record type (GTM_ALL: all
// 16). Bit 0 set: the product, component and function bits are set as far as given, and with all
// three given a scan point (function id, probe typeOrProbe, value) is added. False only when a
// scan point is not added: the table is full (nothing changes then), or it names something the
// mask cannot hold (see the header comment). A mask must have been cleared once before scan
// points can be added.
bool gtmSetMask(GTM_TRC_MASK* mask, std::uint32_t product, std::uint32_t component, std::uint32_t function,
                std::uint32_t typeOrProbe, std::uint32_t options, std::uint64_t value) noexcept;
// Deletes what the arguments name; in the scan-point form a probe that has no scan point of its
// own but is traced by its record type gets an exclusion instead.
void gtmDelMask(GTM_TRC_MASK* mask, std::uint32_t product, std::uint32_t component, std::uint32_t function,
                std::uint32_t typeOrProbe, std::uint32_t options) noexcept;
// Empties the mask and links the free list of scan points (1, 2, ..., 1999). Returns false.
bool gtmClearMask(GTM_TRC_MASK* mask) noexcept;

// The question of the trace path: is this trace point traced?
bool gtmIsElemInMask(const GTM_TRC_MASK* mask, std::uint32_t functionId, std::uint32_t type,
                     std::uint32_t probe) noexcept;
bool gtmIsTypeInMask(const GTM_TRC_MASK* mask, std::uint32_t product, std::uint32_t component,
                     std::uint32_t type) noexcept;
bool gtmIsFuncInMask(const GTM_TRC_MASK* mask, std::uint32_t product, std::uint32_t component,
                     std::uint32_t function) noexcept;
bool gtmIsCompInMask(const GTM_TRC_MASK* mask, std::uint32_t product, std::uint32_t component) noexcept;
bool gtmIsTypeMaskFull(const GTM_TRC_MASK* mask, std::uint32_t product, std::uint32_t component) noexcept;
bool gtmIsFuncMaskFull(const GTM_TRC_MASK* mask, std::uint32_t product, std::uint32_t component) noexcept;
// Every component 1 to ecfGetNumComponents(product) - 1 is in the mask.
bool gtmIsCompMaskFull(const GTM_TRC_MASK* mask, std::uint32_t product) noexcept;
bool gtmIsProdMaskFull(const GTM_TRC_MASK* mask) noexcept;

// Iterator over the scan points with one process-wide cursor that is never reset: the table can
// be walked once per process. Each call moves on to the next entry in use and writes its key,
// value and probe; false at the end. On the first call *functionId must be 0 (the cursor's
// starting entry writes nothing, and a non-zero *functionId is taken as a found entry).
bool gtmScanPointsHash(const GTM_TRC_MASK* mask, std::uint32_t* functionId, std::uint64_t* value,
                       std::uint16_t* probe) noexcept;

// Adds the mask, flattened, to the destination's bitmaps (never clears any of them): products,
// components and functions of the name tables that are in the mask, the slots' type bits 1-15,
// and types 3 to 11, 13 and 15 for any function with a scan point.
void gtmReplicateMask(const GTM_TRC_MASK* mask, GTMask* destination) noexcept;
// The same into the bitmaps of trace options (the summary lands in subfieldBitmap[0]).
void gtmReplicateMask(const GTM_TRC_MASK* mask, GTraceOptions* destination) noexcept;
