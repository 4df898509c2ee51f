#pragma once
// What the client's tests share: running an operation against the test
// server, and writing expected text as code points.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api_client/client.hpp"
#include "common/failing_steps.hpp"
#include "common/fake_app.hpp"
#include "common/test_server.hpp"

namespace testing_support {

namespace api = launcher::api_client;
namespace detail = launcher::api_client::detail;

// UTF-8 of the given code points, written out here rather than borrowed
// from the code under test.
inline std::string code_points(std::initializer_list<char32_t> cps) {
  std::string out;
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

inline std::string sending_error(const std::string& url) {
  return "error sending request for url (" + url + ")";
}

// For each kind of step, runs `operation` with the n-th step of that kind
// failing, n = 0, 1, 2, ... until it succeeds; `check` sees each failure.
// Returns the kinds that failed at least once.
template <class Operation, class Check>
std::set<Step> fail_each_step(Operation operation, Check check) {
  std::set<Step> seen;
  for (Step kind : {Step::resolve, Step::connect, Step::handshake, Step::send, Step::receive,
                    Step::pool_job, Step::open_file, Step::write_file, Step::close_file}) {
    for (int n = 0;; ++n) {
      if (n == 1000) {
        ADD_FAILURE() << "never succeeded";
        break;
      }
      FailCounter faults;
      faults.only = kind;
      faults.fail_at = n;
      const auto result = operation(faults);
      if (!faults.failed()) {
        EXPECT_TRUE(result) << "step " << n << ": " << result.error();
        break;
      }
      seen.insert(*faults.failed());
      EXPECT_FALSE(result) << "step " << n;
      if (!result) check(faults, result.error());
    }
  }
  return seen;
}

}  // namespace testing_support
