// A fixture that catches the library's log records while a test runs, through the log callback
// of fs_fixture.h: the thread, process and library tests count the records a call wrote.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fs_fixture.h"
#include "osse/diag/log.h"

namespace tarn::test {

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget();
    ossSetOSSeLogCallback(&CatchRecord);
  }
  void TearDown() override { ossSetOSSeLogCallback(nullptr); }

  static void forget() {
    std::lock_guard<std::mutex> lock(g_caughtMutex);
    g_caught.clear();
  }
  static std::size_t records() {
    std::lock_guard<std::mutex> lock(g_caughtMutex);
    return g_caught.size();
  }
  // The function ids of the records caught, in order.
  static std::vector<std::uint32_t> loggedFunctions() {
    std::lock_guard<std::mutex> lock(g_caughtMutex);
    std::vector<std::uint32_t> out;
    for (const CaughtRecord& r : g_caught) out.push_back(r.functionId);
    return out;
  }
};

}  // namespace tarn::test
