// The replacement operator new/delete: blocks made by the C library before
// mimalloc was loaded are still released right after, every form hands out
// mimalloc blocks, the shared C++ runtime's own out-of-line code allocates
// through it too (so a block it makes can be freed by ours and the other way
// round), malloc stays with the C library, and failures follow the
// new-handler protocol.
#include "platform/base/allocator.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

namespace allocator = quarn_optimizer_platform::allocator;

// The address is taken as an integer, so a null pointer counts as aligned to anything (0 % 64 ==
// 0). Tests that need a real block must check for null separately.
bool aligned_to(const void* block, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

bool is_mimalloc_block(const void* block) { return allocator::made_by_mimalloc(block); }

// Made while the program starts, long before the start-up allowance is spent.
struct EarlyBlocks {
  // Members are initialised in declaration order, so this flag is read before the three
  // allocations below it. Moving it lower would record the state after them instead.
  bool made_before_mimalloc = !allocator::serving_from_mimalloc();
  // 500 characters do not fit in the string object, so this makes two blocks: the object itself
  // and its character buffer. The first test checks both paths, growing the buffer while the
  // object stays where it was.
  std::string* text = new std::string(500, 'e');
  char* bytes = new char[100];
  void* aligned = ::operator new(64, std::align_val_t{64});
};
// A namespace-scope initialiser runs before main, hence before the suite set-up that loads
// mimalloc. The struct is itself an early block. The pointer becomes null once the first test has
// released everything.
EarlyBlocks* early_blocks = new EarlyBlocks;

// Every test below runs with mimalloc loaded.
class Allocator : public testing::Test {
 protected:
  // Runs once, before the suite's first test. The early blocks already exist by then, which gives
  // the first test blocks from both sides of the switch.
  static void SetUpTestSuite() { ASSERT_TRUE(allocator::start_serving_from_mimalloc()); }
};

TEST_F(Allocator, BlocksTheCLibraryMadeBeforeMimallocWasLoadedAreReleasedByIt) {
  // With test repetition the process keeps its globals, so a second run finds null here. Early
  // blocks cannot be made again once mimalloc is serving, so there is nothing left to check.
  if (early_blocks == nullptr) {
    GTEST_SKIP() << "the early blocks are released by the first run of this test";
  }
  // Fatal, because the checks that follow mean nothing unless the blocks predate the switch.
  ASSERT_TRUE(early_blocks->made_before_mimalloc);
  ASSERT_TRUE(allocator::serving_from_mimalloc());
  EXPECT_FALSE(is_mimalloc_block(early_blocks));
  EXPECT_FALSE(is_mimalloc_block(early_blocks->text->data()));
  EXPECT_FALSE(is_mimalloc_block(early_blocks->bytes));
  EXPECT_FALSE(is_mimalloc_block(early_blocks->aligned));
  EXPECT_TRUE(aligned_to(early_blocks->aligned, 64));
  // A release handed to the wrong allocator would abort or corrupt its heap;
  // the allocations after it show the heaps intact.
  early_blocks->text->append(1000, 'f');
  // The append takes the string from 500 to 1500 characters, past its capacity. The new buffer
  // must come from mimalloc, while the old one goes back to the C library inside the same call.
  EXPECT_TRUE(is_mimalloc_block(early_blocks->text->data()));
  delete early_blocks->text;
  delete[] early_blocks->bytes;
  ::operator delete(early_blocks->aligned, std::align_val_t{64});
  // The global is set to null before the struct is deleted, so a repeated run skips instead of
  // touching released memory.
  delete std::exchange(early_blocks, nullptr);
  // Mismatches are counted and checked once after the loop, which keeps a failure to one message
  // instead of up to a thousand.
  int foreign = 0;
  for (int round = 0; round < 1000; ++round) {
    // Lengths run from 0 to 299 and start again, so short strings held inside the object and
    // longer ones with their own buffer both occur. The two allocators' blocks are live together
    // and are released in turn, which would expose a release sent to the wrong heap.
    auto* text = new std::string(static_cast<std::size_t>(round % 300), 'g');
    void* block = std::malloc(static_cast<std::size_t>(round % 300) + 1);
    // This looks at the string object's own block, not at its characters, which for short lengths
    // lie inside that object.
    foreign += is_mimalloc_block(text) ? 0 : 1;
    std::free(block);
    delete text;
  }
  EXPECT_EQ(foreign, 0);
}

TEST_F(Allocator, EveryFormOfNewHandsOutAMimallocBlockThatItsDeleteTakesBack) {
  constexpr std::size_t kSize = 40;
  constexpr auto kWide = std::align_val_t{64};
  constexpr auto kPage = std::align_val_t{4096};
  // Each row pairs an allocation with the matching deallocation form. The lambdas capture nothing,
  // so they convert to plain function pointers; the sizes and alignments they use are constexpr
  // and need no capture.
  struct Case {
    const char* name;
    std::size_t alignment;
    void* (*allocate)();
    void (*release)(void*);
  };
  const Case cases[] = {
      {"new, delete", alignof(std::max_align_t), [] { return ::operator new(kSize); },
       [](void* p) { ::operator delete(p); }},
      {"new, sized delete", alignof(std::max_align_t), [] { return ::operator new(kSize); },
       [](void* p) { ::operator delete(p, kSize); }},
      {"new[], delete[]", alignof(std::max_align_t), [] { return ::operator new[](kSize); },
       [](void* p) { ::operator delete[](p); }},
      {"new[], sized delete[]", alignof(std::max_align_t),
       [] { return ::operator new[](kSize); }, [](void* p) { ::operator delete[](p, kSize); }},
      {"nothrow new, nothrow delete", alignof(std::max_align_t),
       [] { return ::operator new(kSize, std::nothrow); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"nothrow new[], nothrow delete[]", alignof(std::max_align_t),
       [] { return ::operator new[](kSize, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }},
      {"zero bytes", 1, [] { return ::operator new(0); },
       [](void* p) { ::operator delete(p); }},
      {"aligned new, aligned delete", 64, [] { return ::operator new(kSize, kWide); },
       [](void* p) { ::operator delete(p, kWide); }},
      {"page-aligned new, sized aligned delete", 4096,
       [] { return ::operator new(kSize, kPage); },
       [](void* p) { ::operator delete(p, kSize, kPage); }},
      {"aligned new[], aligned delete[]", 64, [] { return ::operator new[](kSize, kWide); },
       [](void* p) { ::operator delete[](p, kWide); }},
      {"aligned new[], sized aligned delete[]", 64,
       [] { return ::operator new[](kSize, kWide); },
       [](void* p) { ::operator delete[](p, kSize, kWide); }},
      {"aligned nothrow new, aligned nothrow delete", 64,
       [] { return ::operator new(kSize, kWide, std::nothrow); },
       [](void* p) { ::operator delete(p, kWide, std::nothrow); }},
      {"aligned nothrow new[], aligned nothrow delete[]", 4096,
       [] { return ::operator new[](kSize, kPage, std::nothrow); },
       [](void* p) { ::operator delete[](p, kPage, std::nothrow); }},
      {"power-of-two size at its own alignment", 256,
       [] { return ::operator new(256, std::align_val_t{256}); },
       [](void* p) { ::operator delete(p, std::align_val_t{256}); }},
      {"big block", alignof(std::max_align_t), [] { return ::operator new(std::size_t{64} << 20); },
       [](void* p) { ::operator delete(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* first = c.allocate();
    // The second block is taken while the first is still live. Were the first released beforehand,
    // its address could rightly be reused and the inequality below would prove nothing. This
    // matters for the zero-byte row too, where the language still requires distinct non-null
    // pointers.
    void* second = c.allocate();
    // Fatal, because a null pointer would pass the alignment checks below.
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(is_mimalloc_block(first));
    EXPECT_TRUE(aligned_to(first, c.alignment));
    EXPECT_TRUE(aligned_to(second, c.alignment));
    c.release(first);
    c.release(second);
  }
}

TEST_F(Allocator, NewExpressionsOfOverAlignedTypesUseTheAlignedForms) {
  // The alignment rounds the size up from 3 to 256 bytes, so the array of five takes 1280. An
  // alignment above the default for new makes the compiler choose the overloads that take
  // std::align_val_t, for new and delete alike.
  struct alignas(256) Wide {
    char bytes[3];
  };
  auto* one = new Wide;
  auto* many = new Wide[5];
  EXPECT_TRUE(is_mimalloc_block(one));
  EXPECT_TRUE(is_mimalloc_block(many));
  EXPECT_TRUE(aligned_to(one, 256));
  EXPECT_TRUE(aligned_to(many, 256));
  delete one;
  delete[] many;
}

// The shared runtime's compiled code (not our inlined copies of its templates)
// makes these blocks; they must come from the replacement, or freeing them
// from our code would hand a foreign block to mimalloc.
TEST_F(Allocator, TheRuntimesOutOfLineCodeAllocatesThroughTheReplacement) {
  // Long enough that no string made from it fits in the inline buffer. With a short text, data()
  // would point into the string object on the stack and the check would fail whichever allocator
  // was in use.
  const std::string long_text(300, 'x');
  struct Case {
    const char* name;
    bool (*made_by_mimalloc)(const std::string&);
  };
  const Case cases[] = {
      {"exception message (reference-counted string)",
       [](const std::string& text) {
         // The exception keeps its own copy of the text and what() points into it, so the address
         // tested belongs to the copy, not to the argument.
         const std::runtime_error error(text);
         return is_mimalloc_block(error.what());
       }},
      {"string stream contents",
       [](const std::string& text) {
         std::ostringstream out;
         out << text << 42;
         const std::string contents = out.str();
         // The number adds two characters, so 300 becomes 302. Checking the size as well shows
         // that the stream really held the text.
         return contents.size() == text.size() + 2 && is_mimalloc_block(contents.data());
       }},
      {"filesystem path",
       [](const std::string& text) {
         // The text has no leading slash, so it is appended instead of replacing the base. Taking
         // the parent drops the leaf and leaves "/base/" plus the text, 306 characters.
         const std::filesystem::path joined = std::filesystem::path("/base") / text / "leaf";
         const std::string parent = joined.parent_path().native();
         return parent == "/base/" + text && is_mimalloc_block(parent.data());
       }},
      {"line read from a stream",
       [](const std::string& text) {
         std::istringstream in(text + "\nrest");
         std::string line;
         std::getline(in, line);
         // The read stops at the newline and discards it, so the line equals the text and "rest"
         // stays in the stream.
         return line == text && is_mimalloc_block(line.data());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.made_by_mimalloc(long_text));
  }
}

// Covers the C functions that hand out memory, including strdup, which allocates inside the
// library. If one of them returned a mimalloc block, replacing operator new would have changed
// malloc for the whole process.
TEST_F(Allocator, MallocAndFreeStayWithTheCLibrary) {
  void* plain = std::malloc(64);
  void* zeroed = std::calloc(8, 8);
  void* grown = std::realloc(std::malloc(16), 4096);
  char* copy = strdup("copied by the C library");
  void* aligned = nullptr;
  // The function reports failure through its return value, so that is checked before the pointer
  // is used.
  ASSERT_EQ(posix_memalign(&aligned, 64, 64), 0);
  // The cast gives the braced list a single element type, void*, without which the loop would not
  // compile.
  for (const void* block : {plain, zeroed, grown, static_cast<void*>(copy), aligned}) {
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(is_mimalloc_block(block));
  }
  std::free(plain);
  std::free(zeroed);
  std::free(grown);
  std::free(copy);
  std::free(aligned);
}

// A new-handler is a plain function pointer without state, so the handlers report through this
// global. The test resets it for every row.
int new_handler_calls = 0;

// On failure, operator new calls the handler and tries again for as long as one is installed.
// Removing itself is what ends that loop: the next failed attempt finds no handler and gives up,
// leaving the count at 1.
void give_up_after_one_call() {
  ++new_handler_calls;
  std::set_new_handler(nullptr);
}

// The exception leaves the retry loop from inside the handler. Throwing forms let it through,
// whereas nothrow forms must turn it into a null result.
void refuse_with_bad_alloc() {
  ++new_handler_calls;
  throw std::bad_alloc();
}

// With a 64-bit size the request is 2^63 bytes, one more than the largest pointer difference. The
// rows cross throwing and nothrow forms with three situations: no handler, one that removes itself
// and one that throws.
TEST_F(Allocator, AFailedAllocationCallsTheNewHandlerThenThrowsOrReturnsNull) {
  // More than any allocator will hand out; volatile so that nothing folds it.
  volatile std::size_t impossible = std::numeric_limits<std::size_t>::max() / 2 + 1;
  constexpr auto kWide = std::align_val_t{64};
  enum class Outcome { kThrows, kNull };
  struct Case {
    const char* name;
    std::new_handler handler;
    int handler_calls;
    Outcome outcome;
    void* (*allocate)(std::size_t);
  };
  const Case cases[] = {
      {"new, no handler", nullptr, 0, Outcome::kThrows,
       [](std::size_t n) { return ::operator new(n); }},
      {"new[], handler gives up", give_up_after_one_call, 1, Outcome::kThrows,
       [](std::size_t n) { return ::operator new[](n); }},
      {"aligned new, handler gives up", give_up_after_one_call, 1, Outcome::kThrows,
       [](std::size_t n) { return ::operator new(n, kWide); }},
      {"aligned new[], handler throws", refuse_with_bad_alloc, 1, Outcome::kThrows,
       [](std::size_t n) { return ::operator new[](n, kWide); }},
      {"nothrow new, no handler", nullptr, 0, Outcome::kNull,
       [](std::size_t n) { return ::operator new(n, std::nothrow); }},
      {"nothrow new[], handler gives up", give_up_after_one_call, 1, Outcome::kNull,
       [](std::size_t n) { return ::operator new[](n, std::nothrow); }},
      {"aligned nothrow new, handler throws", refuse_with_bad_alloc, 1, Outcome::kNull,
       [](std::size_t n) { return ::operator new(n, kWide, std::nothrow); }},
      {"aligned nothrow new[], handler gives up", give_up_after_one_call, 1, Outcome::kNull,
       [](std::size_t n) { return ::operator new[](n, kWide, std::nothrow); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_handler_calls = 0;
    // Installed just before the allocation, so that little else runs with a handler that throws or
    // counts.
    std::set_new_handler(c.handler);
    if (c.outcome == Outcome::kThrows) {
      // The block is handed to a function the compiler cannot see into, so
      // the allocation is not elided.
      EXPECT_THROW(static_cast<void>(is_mimalloc_block(c.allocate(impossible))), std::bad_alloc);
    } else {
      EXPECT_EQ(c.allocate(impossible), nullptr);
    }
    // An exact count catches a handler that was skipped as well as one called again after it gave
    // up.
    EXPECT_EQ(new_handler_calls, c.handler_calls);
    // The throwing handler does not remove itself, so it is cleared here to keep it from reaching
    // the next row or a later test.
    std::set_new_handler(nullptr);
  }
}

}  // namespace
