// The buffer a child's standard output is read into.
#include "adapter/output_buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace tarnel::git {
namespace {

// Appends `text` to the buffer, first making room for at least `room` more bytes.
void append(OutputBuffer& buffer, std::string_view text, std::size_t room = 0) {
  ASSERT_TRUE(buffer.reserve_more(room > text.size() ? room : text.size()));
  std::memcpy(buffer.data() + buffer.size(), text.data(), text.size());
  buffer.commit(text.size());
}

TEST(OutputBufferTest, GrowsKeepingItsContent) {
  OutputBuffer buffer;
  std::string expected;
  // Odd-sized pieces across many doublings from the first 64 KiB.
  for (std::size_t i = 0; expected.size() < (std::size_t{8} << 20); ++i) {
    const std::size_t n = 1 + (i * 7919) % 100000;
    ASSERT_TRUE(buffer.reserve_more(n));
    for (std::size_t k = 0; k < n; ++k) buffer.data()[buffer.size() + k] = char('a' + (i + k) % 26);
    expected.append(buffer.data() + buffer.size(), n);
    buffer.commit(n);
  }
  EXPECT_TRUE(buffer.view() == expected);

  buffer.truncate(buffer.size() + 10);  // never grows
  EXPECT_EQ(buffer.size(), expected.size());
  buffer.truncate(3);
  EXPECT_EQ(buffer.view(), expected.substr(0, 3));
  EXPECT_FALSE(buffer.reserve_more(SIZE_MAX));  // refused, buffer intact
  EXPECT_EQ(buffer.view(), expected.substr(0, 3));
  buffer.truncate(0);
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_TRUE(buffer.reserve_more(1));
}

TEST(OutputBufferTest, DroppingTheFrontKeepsTheRestAndTheMemory) {
  OutputBuffer buffer;
  append(buffer, "0123456789", 100);
  const char* storage = buffer.data();
  const std::size_t capacity = buffer.size() + buffer.room();

  buffer.drop_front(0);
  EXPECT_EQ(buffer.view(), "0123456789");
  buffer.drop_front(4);
  EXPECT_EQ(buffer.view(), "456789");
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer.size() + buffer.room(), capacity);
  buffer.drop_front(100);  // more than it holds: all of it
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.room(), capacity);
}

TEST(OutputBufferTest, AWindowGrownForALongLineShrinksOnceItIsGone) {
  OutputBuffer buffer;
  const std::size_t line = std::size_t{64} << 20;
  ASSERT_TRUE(buffer.reserve_more(line));
  std::memset(buffer.data(), 'x', line);
  buffer.commit(line);
  ASSERT_GE(buffer.room() + buffer.size(), line);
  buffer.drop_front(line - 10);  // the long line is done; a short tail stays
  EXPECT_EQ(buffer.view(), "xxxxxxxxxx");
  EXPECT_LE(buffer.size() + buffer.room(), std::size_t{4} << 20);
  // Still a working buffer.
  ASSERT_TRUE(buffer.reserve_more(std::size_t{8} << 20));
  std::memset(buffer.data() + buffer.size(), 'y', 5);
  buffer.commit(5);
  EXPECT_EQ(buffer.view(), "xxxxxxxxxxyyyyy");
}

TEST(OutputBufferTest, MovesTransferOwnership) {
  OutputBuffer a;
  append(a, "hello");
  const char* storage = a.data();

  OutputBuffer b(std::move(a));
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.view(), "hello");
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);

  OutputBuffer c;
  ASSERT_TRUE(c.reserve_more(1));
  c = std::move(b);  // c's own mapping is released, b's taken over
  EXPECT_EQ(c.data(), storage);
  EXPECT_EQ(c.view(), "hello");
  EXPECT_EQ(b.data(), nullptr);
}

}  // namespace
}  // namespace tarnel::git
