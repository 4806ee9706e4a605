// The trace mask (see tracemask.h for the layout, the rules for out-of-range arguments and the
// protocol between the one writer and the lock-free readers).
//
// Nothing here traces or logs: gtmIsElemInMask runs inside trace points.
#include "osse/diag/tracemask.h"

#include <chrono>
#include <thread>

#include "osse/diag/ecf.h"
#include "osse/diag/trace.h"
#include "osse/diag/tracemodes.h"

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// ---------------------------------------------------------------------------------------------
// Slots.

// The slots of products 1 to 3: 32, 32 and 192 from base 1, 33 and 65, of which product 3's last
// (slot 256) has no component bit (the set has 256 bits, 0 to 255), so it is left out here.
struct ProductSlots {
  u32 base;
  u32 count;
};
constexpr ProductSlots kProductSlots[4] = {{0, 0}, {1, 32}, {33, 32}, {65, 191}};
constexpr u32 kProductBitCount = 32;
constexpr u32 kLastSlot = 255;
static_assert(kProductSlots[1].base + kProductSlots[1].count == kProductSlots[2].base &&
              kProductSlots[2].base + kProductSlots[2].count == kProductSlots[3].base &&
              kProductSlots[3].base + kProductSlots[3].count - 1 == kLastSlot);

// Component indices 0 to slotCount(p) - 1 of product p have a slot (none for a product other
// than 1 to 3).
constexpr u32 slotCount(u32 product) noexcept { return product - 1 < 3 ? kProductSlots[product].count : 0; }
constexpr bool slotOf(u32 product, u32 component, u32* slot) noexcept {
  if (product - 1 >= 3 || component >= kProductSlots[product].count) return false;
  *slot = kProductSlots[product].base + component;
  return true;
}
static_assert(slotCount(1) == 32 && slotCount(2) == 32 && slotCount(3) == 191 && slotCount(4) == 0 &&
              slotCount(0) == 0);

constexpr u32 keyOf(u32 product, u32 component, u32 function) noexcept {
  return function | component << 19 | product << 27;
}
constexpr u32 kKeyComponentBits = 0xFFF80000;  // product and component of a key
constexpr u32 kSubfieldBits = 0x00070000;

// ---------------------------------------------------------------------------------------------
// Bit sets: single-byte atomics, so a reader sees each byte before or after a change.

inline u8 loadByte(const u8* p) noexcept { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void storeByte(u8* p, u8 v) noexcept { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

inline bool testBit(const u8* bits, u32 n) noexcept { return (loadByte(bits + (n >> 3)) >> (n & 7)) & 1; }
inline void setBit(u8* bits, u32 n) noexcept {
  __atomic_fetch_or(bits + (n >> 3), static_cast<u8>(1u << (n & 7)), __ATOMIC_RELAXED);
}
inline void clearBit(u8* bits, u32 n) noexcept {
  __atomic_fetch_and(bits + (n >> 3), static_cast<u8>(~(1u << (n & 7))), __ATOMIC_RELAXED);
}
void fillBytes(u8* bits, u32 bytes, u8 value) noexcept {
  for (u32 i = 0; i < bytes; ++i) storeByte(bits + i, value);
}
bool allBytes(const u8* bits, u32 bytes, u8 value) noexcept {
  for (u32 i = 0; i < bytes; ++i)
    if (loadByte(bits + i) != value) return false;
  return true;
}
u32 typeWord(const GTMSlot& slot) noexcept {
  return static_cast<u32>(loadByte(&slot.typeBits[0])) | static_cast<u32>(loadByte(&slot.typeBits[1])) << 8;
}
void orTypeWord(u8* typeBits, u32 word) noexcept {
  __atomic_fetch_or(typeBits, static_cast<u8>(word), __ATOMIC_RELAXED);
  __atomic_fetch_or(typeBits + 1, static_cast<u8>(word >> 8), __ATOMIC_RELAXED);
}
bool anyFunction(const GTMSlot& slot) noexcept { return !allBytes(slot.functionBits, sizeof slot.functionBits, 0); }

// Type bits of a set: all 16 for GTM_ALL, else bit t when there is one.
void setTypes(GTMSlot& slot, u32 type) noexcept {
  if (type == GTM_ALL)
    fillBytes(slot.typeBits, sizeof slot.typeBits, 0xFF);
  else if (type < 16)
    setBit(slot.typeBits, type);
}

// ---------------------------------------------------------------------------------------------
// The scan-point table. Readers: a sequence-word read section around acquire loads. The writer:
// one write section per added or removed entry, of release stores.
//
// Why acquire and release on every word rather than relaxed ones between two fences: a reader's
// loads must not pass its second load of the sequence word, and the writer's stores must not pass
// its odd store; acquire loads and release stores give exactly that order (on this processor
// they are plain moves), and ThreadSanitizer checks them, which it cannot do with fences.

template <typename T>
inline T load(const T& v) noexcept {
  return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void store(T& v, T value) noexcept {
  __atomic_store_n(&v, value, __ATOMIC_RELEASE);
}

// A reader that finds a change under way spins briefly, then yields until the writer is done.
// A writer that stays inside one change (one entry added or removed) for this long was killed or
// stopped: the reader then stops waiting. The time is long beside any scheduling delay of a
// loaded machine, so a writer that merely lost the processor is waited for.
constexpr u32 kSpinTries = 64;
constexpr auto kWriterPatience = std::chrono::milliseconds(200);

// The odd sequence word that a reader of this process last gave up waiting for: a writer died
// in the middle of a change (or the table is damaged). Later readers that find the word still at
// this value do not wait again, so the trace path pays the patience once, not at every point.
u32 g_abandonedVersion = 0;  // even: none

// Runs `body` (loads through load() only) until it ran while the sequence word stood still and even.
// Only a word that stays at one odd value for the whole patience counts as a dead writer (a
// writer that moves on, however busy, is alive): then the run on the table as it stands counts.
template <typename Body>
auto readSection(const GTMScanPointTable& t, Body body) noexcept {
  u32 waitingFor = 0;  // the odd value waited for (0: none; odd values are never 0)
  u32 spins = 0;
  std::chrono::steady_clock::time_point deadline{};
  for (;;) {
    const u32 before = __atomic_load_n(&t.version, __ATOMIC_ACQUIRE);
    if ((before & 1) == 0) {
      auto result = body();
      if (__atomic_load_n(&t.version, __ATOMIC_RELAXED) == before) return result;
      continue;
    }
    if (before == load(g_abandonedVersion)) return body();
    if (before != waitingFor) {
      waitingFor = before;
      spins = 0;
    }
    if (spins < kSpinTries) {
      ++spins;
      __builtin_ia32_pause();
      continue;
    }
    if (spins == kSpinTries) {
      ++spins;
      deadline = std::chrono::steady_clock::now() + kWriterPatience;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      store(g_abandonedVersion, before);
      return body();
    }
    std::this_thread::yield();
  }
}

class WriteSection {
 public:
  explicit WriteSection(GTMScanPointTable& t) noexcept : t_(t), odd_(load(t.version) | 1u) {
    store(t_.version, odd_);
  }
  ~WriteSection() { __atomic_store_n(&t_.version, odd_ + 1, __ATOMIC_RELEASE); }
  WriteSection(const WriteSection&) = delete;
  WriteSection& operator=(const WriteSection&) = delete;

 private:
  GTMScanPointTable& t_;
  u32 odd_;
};

inline u32 bucketOf(u32 key) noexcept { return (key & 0x3FF) + 1; }
inline bool validIndex(u32 i) noexcept { return i != 0 && i < GTM_SCAN_POINT_ENTRIES; }

struct Found {
  bool found = false;
  u64 value = 0;
};

// The scan point (key, probe) of the bucket chain; `anyProbe` takes the first of the key. The
// walk ends at the chain's end, at an index beyond the table and after as many steps as there are
// entries, whatever the table holds.
Found findPoint(const GTMScanPointTable& t, u32 key, u32 probe, bool anyProbe) noexcept {
  return readSection(t, [&]() noexcept {
    Found f;
    u32 i = load(t.heads[bucketOf(key)]);
    for (u32 steps = 0; validIndex(i) && steps < GTM_SCAN_POINT_ENTRIES; ++steps) {
      const GTMScanPoint& e = t.entries[i];
      if (load(e.key) == key && (anyProbe || load(e.probe) == probe)) {
        f.found = true;
        f.value = load(e.value);
        break;
      }
      i = load(e.next);
    }
    return f;
  });
}

// Writer side. The writer is the only one to change the table, so its own plain reads of it are
// exact; its stores are atomic for the readers.

void decrementNotBelowZero(u64& counter) noexcept {
  const u64 v = counter;
  if (v != 0) store(counter, v - 1);
}

// Takes entry i, whose predecessor in its chain is `previous` (0: the bucket head), off the
// chain and onto the free list.
void unlinkEntry(GTMScanPointTable& t, u32 bucket, u32 previous, u32 i) noexcept {
  WriteSection section(t);
  GTMScanPoint& e = t.entries[i];
  if (previous == 0)
    store(t.heads[bucket], e.next);
  else
    store(t.entries[previous].next, e.next);
  store(e.key, 0u);
  store(e.probe, u16{0});
  store(e.next, t.heads[0]);
  store(t.heads[0], static_cast<u16>(i));
  decrementNotBelowZero(t.count);
  if (e.value & GTM_VALUE_EXCLUSION) decrementNotBelowZero(t.exclusionCount);
}

// Removes the entries of a bucket chain that `match` accepts; true when one was removed.
template <typename Match>
bool removeFromChain(GTMScanPointTable& t, u32 bucket, Match match) noexcept {
  bool removed = false;
  u32 previous = 0;
  u32 i = t.heads[bucket];
  for (u32 steps = 0; validIndex(i) && steps < GTM_SCAN_POINT_ENTRIES; ++steps) {
    const u32 next = t.entries[i].next;
    if (match(t.entries[i])) {
      unlinkEntry(t, bucket, previous, i);
      removed = true;
    } else {
      previous = i;
    }
    i = next;
  }
  return removed;
}

bool removePoint(GTMScanPointTable& t, u32 key, u32 probe) noexcept {
  return removeFromChain(t, bucketOf(key), [&](const GTMScanPoint& e) { return e.key == key && e.probe == probe; });
}
void removeKey(GTMScanPointTable& t, u32 key) noexcept {
  removeFromChain(t, bucketOf(key), [&](const GTMScanPoint& e) { return e.key == key; });
}
// Every scan point of one component: its functions spread over all buckets.
void removeComponent(GTMScanPointTable& t, u32 product, u32 component) noexcept {
  const u32 prefix = keyOf(product, component, 0);
  for (u32 b = 1; b <= GTM_SCAN_POINT_BUCKETS; ++b)
    removeFromChain(t, b, [&](const GTMScanPoint& e) { return e.key != 0 && (e.key & kKeyComponentBits) == prefix; });
}
bool componentHasPoint(const GTMScanPointTable& t, u32 product, u32 component) noexcept {
  const u32 prefix = keyOf(product, component, 0);
  for (u32 i = 1; i < GTM_SCAN_POINT_ENTRIES; ++i) {
    const u32 key = t.entries[i].key;
    if (key != 0 && (key & kKeyComponentBits) == prefix) return true;
  }
  return false;
}

// Adds a scan point; false when the free list is empty (or damaged).
bool addPoint(GTMScanPointTable& t, u32 key, u32 probe, u64 value) noexcept {
  const u32 i = t.heads[0];
  if (!validIndex(i) || t.entries[i].key != 0) return false;  // empty, or a damaged free list
  const u32 nextFree = t.entries[i].next;
  const u32 bucket = bucketOf(key);
  WriteSection section(t);
  GTMScanPoint& e = t.entries[i];
  store(t.heads[0], static_cast<u16>(nextFree < GTM_SCAN_POINT_ENTRIES ? nextFree : 0));
  store(e.key, key);
  store(e.probe, static_cast<u16>(probe));
  store(e.value, value);
  store(e.next, t.heads[bucket]);
  store(t.heads[bucket], static_cast<u16>(i));
  store(t.count, t.count + 1);
  if (value & GTM_VALUE_EXCLUSION) store(t.exclusionCount, t.exclusionCount + 1);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Delete.

// Component c of product p with type t (the form with the function not given).
void deleteComponent(GTM_TRC_MASK& m, u32 product, u32 component, u32 type) noexcept {
  u32 s = 0;
  if (!slotOf(product, component, &s)) return;
  GTMSlot& slot = m.slots[s];
  if (type != GTM_ALL) {
    if (type < 16) clearBit(slot.typeBits, type);
  } else {
    fillBytes(slot.typeBits, sizeof slot.typeBits, 0);
    removeComponent(m.scanPoints, product, component);
  }
  if (typeWord(slot) != 0 || componentHasPoint(m.scanPoints, product, component)) return;
  fillBytes(slot.functionBits, sizeof slot.functionBits, 0);
  clearBit(m.componentBits, s);
}

// Clears product bit p when none of its component bits is left.
void dropEmptyProduct(GTM_TRC_MASK& m, u32 product) noexcept {
  const u32 count = slotCount(product);
  for (u32 c = 0; c < count; ++c)
    if (testBit(m.componentBits, kProductSlots[product].base + c)) return;
  clearBit(m.productBits, product);
}

void deleteProduct(GTM_TRC_MASK& m, u32 product, u32 type) noexcept {
  const u32 count = slotCount(product);
  for (u32 c = 0; c < count; ++c) {
    deleteComponent(m, product, c, type);
    const u32 s = kProductSlots[product].base + c;
    if (!anyFunction(m.slots[s])) clearBit(m.componentBits, s);
  }
  dropEmptyProduct(m, product);
}

// Product, component and function all given.
void deleteFunction(GTM_TRC_MASK& m, u32 product, u32 component, u32 function, u32 typeOrProbe,
                    bool scanPointForm) noexcept {
  u32 s = 0;
  if (!slotOf(product, component, &s) || function >= GTM_FUNCTION_LIMIT) return;
  GTMSlot& slot = m.slots[s];
  GTMScanPointTable& t = m.scanPoints;
  const u32 key = keyOf(product, component, function);
  if (!scanPointForm) {
    bool others = false;
    for (u32 byte = 0; byte < sizeof slot.functionBits && !others; ++byte) {
      u8 bits = loadByte(&slot.functionBits[byte]);
      if (byte == function >> 3) bits &= static_cast<u8>(~(1u << (function & 7)));
      others = bits != 0;
    }
    if (!others) {
      if (typeOrProbe != GTM_ALL) {
        if (typeOrProbe < 16) clearBit(slot.typeBits, typeOrProbe);
      } else {
        fillBytes(slot.typeBits, sizeof slot.typeBits, 0);
        removeComponent(t, product, component);
      }
    } else if (typeOrProbe == GTM_ALL) {
      removeKey(t, key);
      clearBit(slot.functionBits, function);
    }
  } else if (typeOrProbe <= 0xFFFF && !removePoint(t, key, typeOrProbe)) {
    // No scan point of its own: a probe traced by its data types gets an exclusion.
    if (testBit(m.productBits, product) && testBit(m.componentBits, s) && testBit(slot.functionBits, function) &&
        (typeWord(slot) & GTM_DATA_TYPES) != 0)
      addPoint(t, key, typeOrProbe, GTM_VALUE_EXCLUSION);
  }
  if (typeWord(slot) == 0 && (t.count == 0 || !findPoint(t, key, 0, true).found))
    clearBit(slot.functionBits, function);
  if (!anyFunction(slot)) clearBit(m.componentBits, s);
  dropEmptyProduct(m, product);
}

// ---------------------------------------------------------------------------------------------
// Replicate.

struct FlatBitmaps {
  u8* typeBits;
  u8* productBits;
  u8* componentBits;
  u8* functionBits;
  u8* summary;
};

void replicate(const GTM_TRC_MASK& m, const FlatBitmaps& d) noexcept {
  constexpr u32 kExtraTypes = GTM_DATA_TYPES | GTM_SCAN_POINT_TYPES;
  bool anyType = false;
  const u32 products = ecfGetNumProducts();
  for (u32 p = 1; p <= products && p <= 3; ++p) {
    if (!testBit(m.productBits, p)) continue;
    setBit(d.productBits, p);
    const u32 components = ecfGetNumComponents(p);
    for (u32 c = 1; c < components && c < slotCount(p); ++c) {
      const u32 s = kProductSlots[p].base + c;
      if (!testBit(m.componentBits, s)) continue;
      setBit(d.componentBits, c);
      const GTMSlot& slot = m.slots[s];
      const u32 functions = ecfGetNumFunctions(p, c);
      for (u32 f = 1; f < functions && f < GTM_FUNCTION_LIMIT; ++f) {
        if (!testBit(slot.functionBits, f)) continue;
        setBit(d.functionBits, f);
        if (findPoint(m.scanPoints, keyOf(p, c, f), 0, true).found) {
          orTypeWord(d.typeBits, kExtraTypes);
          anyType = true;
        }
      }
      const u32 types = typeWord(slot) & 0xFFFE;
      orTypeWord(d.typeBits, types);
      anyType = anyType || types != 0;
    }
  }
  if (anyType) storeByte(d.summary, 0xFF);
}

// The options' bitmaps lie in the order of GTMask, the summary on the sub-field bitmap's first
// byte.
static_assert(offsetof(GTraceOptions, productBitmap) - offsetof(GTraceOptions, typeBitmap) == offsetof(GTMask, productBits) &&
              offsetof(GTraceOptions, componentBitmap) - offsetof(GTraceOptions, typeBitmap) == offsetof(GTMask, componentBits) &&
              offsetof(GTraceOptions, functionBitmap) - offsetof(GTraceOptions, typeBitmap) == offsetof(GTMask, functionBits) &&
              offsetof(GTraceOptions, subfieldBitmap) - offsetof(GTraceOptions, typeBitmap) == offsetof(GTMask, summary));

// The iterator's cursor: one per process, as the iterator's contract has it.
u32 g_scanCursor = 0;

// ---------------------------------------------------------------------------------------------
// The element test. The bit tests stay inline on the trace path; the scan-point lookup, with its
// read section, is a call of its own, so that the common case needs no stack frame.

// Type bit on: traced unless a data type meets an exclusion of this probe. Type bit off: traced
// only by a scan point of its own; an exclusion is no such point (it was put there to switch
// the probe off).
__attribute__((noinline)) bool scanPointDecides(const GTMScanPointTable& t, u32 key, u32 probe,
                                                bool typeBitOn) noexcept {
  const Found f = findPoint(t, key, probe, false);
  const bool exclusion = f.found && (f.value & GTM_VALUE_EXCLUSION);
  return typeBitOn ? !exclusion : f.found && !exclusion;
}

inline bool elemInMask(const GTM_TRC_MASK& m, u32 functionId, u32 type, u32 probe) noexcept {
  const u32 product = functionId >> 27;
  const u32 function = functionId & 0xFFFF;
  u32 s = 0;
  if (!slotOf(product, (functionId >> 19) & 0xFF, &s) || function >= GTM_FUNCTION_LIMIT) return false;
  if (!testBit(m.productBits, product) || !testBit(m.componentBits, s)) return false;
  const GTMSlot& slot = m.slots[s];
  if (!testBit(slot.functionBits, function)) return false;
  const GTMScanPointTable& t = m.scanPoints;
  const u32 key = functionId & ~kSubfieldBits;
  if (type < 16 && testBit(slot.typeBits, type)) {
    if (!((GTM_DATA_TYPES >> type) & 1) || load(t.exclusionCount) == 0) return true;
    return scanPointDecides(t, key, probe, true);
  }
  return load(t.count) != 0 && scanPointDecides(t, key, probe, false);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The interface.

bool gtmSetMask(GTM_TRC_MASK* mask, u32 product, u32 component, u32 function, u32 typeOrProbe, u32 options,
                u64 value) noexcept {
  if (mask == nullptr) return false;
  GTM_TRC_MASK& m = *mask;
  if (options & GTM_OPT_SCAN_POINT) {
    const bool pointWanted = product != GTM_ALL && component != GTM_ALL && function != GTM_ALL;
    u32 s = 0;
    const bool validSlot = slotOf(product, component, &s);
    if (pointWanted) {
      if (!validSlot || function >= GTM_FUNCTION_LIMIT || typeOrProbe > 0xFFFF) return false;
      const u32 key = keyOf(product, component, function);
      const bool exists = findPoint(m.scanPoints, key, typeOrProbe, false).found;
      if (!exists && !validIndex(m.scanPoints.heads[0])) return false;  // full: nothing changes
      setBit(m.productBits, product);
      setBit(m.componentBits, s);
      setBit(m.slots[s].functionBits, function);
      return exists || addPoint(m.scanPoints, key, typeOrProbe, value);
    }
    // Bits as far as given.
    if (product == GTM_ALL || slotCount(product) == 0) return true;
    setBit(m.productBits, product);
    if (component == GTM_ALL || !validSlot) return true;
    setBit(m.componentBits, s);
    return true;
  }

  if (product == GTM_ALL) {
    fillBytes(m.productBits, sizeof m.productBits, 0xFF);
    fillBytes(m.componentBits, sizeof m.componentBits, 0xFF);
    for (u32 s = 1; s <= kLastSlot; ++s) {
      fillBytes(m.slots[s].functionBits, sizeof m.slots[s].functionBits, 0xFF);
      setTypes(m.slots[s], typeOrProbe);
    }
    return true;
  }
  if (slotCount(product) == 0) return true;
  setBit(m.productBits, product);
  const u32 first = component == GTM_ALL ? 0 : component;
  const u32 last = component == GTM_ALL ? slotCount(product) - 1 : component;
  for (u32 c = first; c <= last; ++c) {
    u32 s = 0;
    if (!slotOf(product, c, &s)) return true;
    GTMSlot& slot = m.slots[s];
    setBit(m.componentBits, s);
    if (component == GTM_ALL || function == GTM_ALL)
      fillBytes(slot.functionBits, sizeof slot.functionBits, 0xFF);
    else if (function < GTM_FUNCTION_LIMIT)
      setBit(slot.functionBits, function);
    setTypes(slot, typeOrProbe);
  }
  return true;
}

void gtmDelMask(GTM_TRC_MASK* mask, u32 product, u32 component, u32 function, u32 typeOrProbe,
                u32 options) noexcept {
  if (mask == nullptr) return;
  const bool scanPointForm = (options & GTM_OPT_SCAN_POINT) != 0;
  if (product == GTM_ALL || component == GTM_ALL || function == GTM_ALL) {
    if (scanPointForm) return;  // a probe is deleted only with its function named
    if (product == GTM_ALL) {
      for (u32 p = 0; p < kProductBitCount; ++p) deleteProduct(*mask, p, typeOrProbe);
    } else if (product < kProductBitCount) {
      if (component == GTM_ALL) {
        deleteProduct(*mask, product, typeOrProbe);
      } else {
        deleteComponent(*mask, product, component, typeOrProbe);
      }
    }
    return;
  }
  deleteFunction(*mask, product, component, function, typeOrProbe, scanPointForm);
}

bool gtmClearMask(GTM_TRC_MASK* mask) noexcept {
  if (mask == nullptr) return false;
  GTM_TRC_MASK& m = *mask;
  fillBytes(m.productBits, sizeof m.productBits, 0);
  fillBytes(m.componentBits, sizeof m.componentBits, 0);
  for (GTMSlot& slot : m.slots) {
    fillBytes(slot.typeBits, sizeof slot.typeBits, 0);
    fillBytes(slot.functionBits, sizeof slot.functionBits, 0);
  }
  fillBytes(m.reserved, sizeof m.reserved, 0);
  GTMScanPointTable& t = m.scanPoints;
  WriteSection section(t);
  for (u32 i = 0; i < GTM_SCAN_POINT_ENTRIES; ++i) {
    GTMScanPoint& e = t.entries[i];
    store(e.key, 0u);
    store(e.reserved1, 0u);
    store(e.value, u64{0});
    store(e.probe, u16{0});
    store(e.next, static_cast<u16>(i == 0 || i + 1 == GTM_SCAN_POINT_ENTRIES ? 0 : i + 1));
    fillBytes(e.reserved2, sizeof e.reserved2, 0);
  }
  for (u32 b = 0; b <= GTM_SCAN_POINT_BUCKETS; ++b) store(t.heads[b], static_cast<u16>(b == 0 ? 1 : 0));
  fillBytes(t.reserved, sizeof t.reserved, 0);
  store(t.count, u64{0});
  store(t.exclusionCount, u64{0});
  return false;
}

bool gtmIsElemInMask(const GTM_TRC_MASK* mask, u32 functionId, u32 type, u32 probe) noexcept {
  return mask != nullptr && elemInMask(*mask, functionId, type, probe);
}

bool gtmIsTypeInMask(const GTM_TRC_MASK* mask, u32 product, u32 component, u32 type) noexcept {
  u32 s = 0;
  return mask != nullptr && slotOf(product, component, &s) && type < 16 && testBit(mask->slots[s].typeBits, type);
}

bool gtmIsFuncInMask(const GTM_TRC_MASK* mask, u32 product, u32 component, u32 function) noexcept {
  u32 s = 0;
  return mask != nullptr && slotOf(product, component, &s) && function < GTM_FUNCTION_LIMIT &&
         testBit(mask->slots[s].functionBits, function);
}

bool gtmIsCompInMask(const GTM_TRC_MASK* mask, u32 product, u32 component) noexcept {
  u32 s = 0;
  return mask != nullptr && slotOf(product, component, &s) && testBit(mask->componentBits, s);
}

bool gtmIsTypeMaskFull(const GTM_TRC_MASK* mask, u32 product, u32 component) noexcept {
  u32 s = 0;
  return mask != nullptr && slotOf(product, component, &s) && typeWord(mask->slots[s]) == 0xFFFF;
}

bool gtmIsFuncMaskFull(const GTM_TRC_MASK* mask, u32 product, u32 component) noexcept {
  u32 s = 0;
  return mask != nullptr && slotOf(product, component, &s) &&
         allBytes(mask->slots[s].functionBits, sizeof mask->slots[s].functionBits, 0xFF);
}

bool gtmIsCompMaskFull(const GTM_TRC_MASK* mask, u32 product) noexcept {
  if (mask == nullptr || slotCount(product) == 0) return false;
  const u32 components = ecfGetNumComponents(product);
  for (u32 c = 1; c < components; ++c)
    if (!gtmIsCompInMask(mask, product, c)) return false;
  return true;
}

bool gtmIsProdMaskFull(const GTM_TRC_MASK* mask) noexcept {
  return mask != nullptr && allBytes(mask->productBits, sizeof mask->productBits, 0xFF);
}

bool gtmScanPointsHash(const GTM_TRC_MASK* mask, u32* functionId, u64* value, u16* probe) noexcept {
  if (mask == nullptr || functionId == nullptr || value == nullptr || probe == nullptr) return false;
  const GTMScanPointTable& t = mask->scanPoints;
  u32 cursor = load(g_scanCursor);
  if (cursor >= GTM_SCAN_POINT_ENTRIES) return false;
  if (cursor != 0) ++cursor;
  for (; cursor < GTM_SCAN_POINT_ENTRIES; ++cursor) {
    if (cursor != 0) {
      const GTMScanPoint e = readSection(t, [&]() noexcept {
        const GTMScanPoint& source = t.entries[cursor];
        GTMScanPoint copy{};
        copy.key = load(source.key);
        copy.value = load(source.value);
        copy.probe = load(source.probe);
        return copy;
      });
      *functionId = e.key;
      *value = e.value;
      *probe = e.probe;
    }
    if (*functionId != 0) {
      store(g_scanCursor, cursor);
      return true;
    }
  }
  store(g_scanCursor, GTM_SCAN_POINT_ENTRIES);
  return false;
}

void gtmReplicateMask(const GTM_TRC_MASK* mask, GTMask* destination) noexcept {
  if (mask == nullptr || destination == nullptr) return;
  replicate(*mask, {destination->typeBits, destination->productBits, destination->componentBits,
                    destination->functionBits, &destination->summary});
}

void gtmReplicateMask(const GTM_TRC_MASK* mask, GTraceOptions* destination) noexcept {
  if (mask == nullptr || destination == nullptr) return;
  replicate(*mask, {destination->typeBitmap, destination->productBitmap, destination->componentBitmap,
                    destination->functionBitmap, &destination->subfieldBitmap[0]});
}

// The trace facility's mask filter.
bool gtraceMaskFilter(const GTraceOptions* options, u32 functionId, u32 type, u32 probe) noexcept {
  return elemInMask(options->mask, functionId, type, probe);
}
