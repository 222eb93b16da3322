/*
 * Opens the C library, calls strlen through the pointer found by name, and checks that an unknown
 * symbol gives null and a missing library gives an error text with its name in it.
 */
#include "varn/platform/loaded_library.hpp"

#include <gtest/gtest.h>

#include <cstddef>

using varn::platform::LoadedLibrary;

TEST(LoadedLibrary, ALoadedLibrarysFunctionCanBeFoundAndCalled) {
  // This is glibc's file name, so the test needs a glibc system.
  auto library = LoadedLibrary::open("libc.so.6");
  ASSERT_TRUE(library) << library.error();
  auto* length = library->function<std::size_t (*)(const char*)>("strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("seven!!"), 7u);
  EXPECT_EQ(library->find("varn_no_such_symbol"), nullptr);
}

TEST(LoadedLibrary, ALibraryThatIsNotThereIsRefusedWithTheLoadersWords) {
  auto library = LoadedLibrary::open("libvarn-not-installed.so.1");
  ASSERT_FALSE(library);
  EXPECT_NE(library.error().find("libvarn-not-installed.so.1"), std::string::npos) << library.error();
}
