/*
 * Checks reason_phrase against a table of status codes: some must give their exact phrase, the
 * others an empty string.
 */
#include <gtest/gtest.h>

#include "engine/http/connection.hpp"

namespace respondo::http {
namespace {

TEST(ReasonPhrase, KnownCodesHaveTheirPhraseOthersNone) {
  const std::pair<unsigned, std::string_view> cases[] = {
      {100, "Continue"},       {200, "OK"},        {226, "IM Used"},
      {418, "I'm a teapot"},   {451, "Unavailable For Legal Reasons"},
      {511, "Network Authentication Required"},    {299, ""},
      {99, ""},                {599, ""},          {999, ""},
  };
  // Streaming the status makes a failure name the table row it came from.
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace respondo::http
