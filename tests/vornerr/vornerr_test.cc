/*
 * Checks the coded error record: how its text is put together, how it is extended, and how its
 * code is turned into an HTTP status and a REST reply. An error is built with vornerr::New and
 * handled as a general errs::error, and the tests go back to the record behind it through Rec.
 * Codes are compared by their exact text, and a code that came in as text from outside is carried
 * along even if no table knows it. The expected strings are spelled out in full, so a change of
 * wording or separator shows up here.
 */
#include "foundation/vornerr.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using vornerr::ErrorCodeT;
using vornerr::ErrorT;

// Returns a reference into the record that the error holds, so it must not be used after the last
// error sharing that record is gone. Passing a temporary is fine within one expression, as in
// Rec(New(...)).OrigErrs().empty(), but not for a reference that is kept.
const ErrorT& Rec(const errs::error& err) {
  const ErrorT* e = err.As<ErrorT>();
  EXPECT_NE(e, nullptr);
  // Static, so that the returned reference stays valid. With it, an error of another kind fails
  // the check above but does not end in a null dereference in the caller.
  static const ErrorT none(ErrorCodeT(), "", {});
  return e ? *e : none;
}

TEST(Vornerr, ErrorTextJoinsCodeMessageAndCauses) {
  // The separator is written once, before the joined texts of the causes, and only if these are
  // not empty together. Causes "a" and "b" therefore give ", ab", a single cause with empty text
  // adds nothing, and a nil cause next to "x" gives ", x". A coded cause brings its own code along
  // in its text.
  struct Case {
    const char* name;
    errs::error err;
    const char* want;
  } cases[] = {
      {"no causes", vornerr::New(vornerr::ErrInternalError, "Error in marshal the request"),
       "ErrInternalError: Error in marshal the request"},
      {"one cause", vornerr::New(vornerr::ErrInternalError, "Error in marshal the request", errs::New("bad value")),
       "ErrInternalError: Error in marshal the request, bad value"},
      {"causes run together", vornerr::New(vornerr::ErrInternalError, "Error in marshal the request", errs::New("a"),
                                           errs::New("b")),
       "ErrInternalError: Error in marshal the request, ab"},
      {"only cause has empty text", vornerr::New(vornerr::ErrUnknownVolume, "m", errs::New("")),
       "ErrUnknownVolume: m"},
      {"empty message", vornerr::New(vornerr::ErrUnknown, ""), "ErrUnknown: "},
      {"nil cause has no text", vornerr::New(vornerr::ErrUnknown, "m", errs::error(), errs::New("x")),
       "ErrUnknown: m, x"},
      {"coded cause", vornerr::New(vornerr::ErrNoRunningJobs, "outer", vornerr::New(vornerr::ErrUnknownVolume, "v1")),
       "ErrNoRunningJobs: outer, ErrUnknownVolume: v1"},
      {"code from outside", vornerr::New(ErrorCodeT::FromText("ErrFromPeer"), "m"), "ErrFromPeer: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Error(), c.want);
    EXPECT_EQ(Rec(c.err).String(), c.want);
    // Printed as an error everywhere: its text.
    EXPECT_EQ(gofmt::Sprintf("%v|%s", c.err, c.err), std::string(c.want) + "|" + c.want);
  }
}

TEST(Vornerr, NewKeepsExactlyTheGivenValues) {
  const errs::error cause = errs::New("root");
  const errs::error err = vornerr::New(vornerr::ErrUplAgentIncorrectJobData, "Incorrect job data, x", cause);
  const ErrorT& e = Rec(err);
  EXPECT_EQ(e.Code(), vornerr::ErrUplAgentIncorrectJobData);
  EXPECT_EQ(e.Message(), "Incorrect job data, x");
  ASSERT_EQ(e.OrigErrs().size(), 1u);
  EXPECT_EQ(e.OrigErrs()[0].Record(), cause.Record());  // shared, not copied
  // Without causes the list is empty; it does not hold a nil entry.
  EXPECT_TRUE(Rec(vornerr::New(vornerr::ErrUnknown, "m")).OrigErrs().empty());
}

TEST(Vornerr, AppendMessageMakesANewRecord) {
  const errs::error cause = errs::New("io");
  const errs::error base = vornerr::New(vornerr::ErrAgentFailedRequest, "failed", cause);
  // The new text goes in front of the old message with " <-> " between them. The arguments reach
  // the format as one list, so the first verb prints all of them in brackets: "%s and %s" with "a"
  // and "b" becomes "[a b] and %!s(MISSING)". The format is applied without arguments too, which
  // is why a lone "%d" is reported as missing.
  struct Case {
    errs::error got;
    const char* message;
  } cases[] = {
      {Rec(base).AppendMessage("retry %d", 3), "retry [3] <-> failed"},
      {Rec(base).AppendMessage("done"), "done <-> failed"},
      {Rec(base).AppendMessage("%v", "x", 5), "[x 5] <-> failed"},
      {Rec(base).AppendMessage("%s and %s", "a", "b"), "[a b] and %!s(MISSING) <-> failed"},
      {Rec(base).AppendMessage("%d items"), "%!d(MISSING) items <-> failed"},
  };
  for (const auto& c : cases) {
    const ErrorT& e = Rec(c.got);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.Code(), vornerr::ErrAgentFailedRequest);
    ASSERT_EQ(e.OrigErrs().size(), 1u);
    // The cause is the same shared record and not a copy, so extending a message does not lose its
    // origin.
    EXPECT_EQ(e.OrigErrs()[0].Record(), cause.Record());
    EXPECT_EQ(c.got.Error(), std::string("ErrAgentFailedRequest: ") + c.message + ", io");
  }
  EXPECT_EQ(Rec(base).Message(), "failed");  // the record it was called on is unchanged
  // Repeated calls put the newest text first. The inner errors are temporaries that live until the
  // end of this expression, which is what keeps the nested Rec calls valid.
  EXPECT_EQ(Rec(Rec(Rec(base).AppendMessage("a")).AppendMessage("b")).Message(), "b <-> a <-> failed");
}

TEST(Vornerr, HttpStatusByExactCode) {
  struct Case {
    ErrorCodeT code;
    int status;
  } cases[] = {
      {vornerr::ErrInvalidDN, 403},
      {vornerr::ErrInvalidUser, 403},
      {vornerr::ErrAccessDenied, 401},
      {vornerr::ErrTokenInvalidOrExpired, 401},
      {vornerr::ErrInputError, 400},
      {vornerr::ErrInvalidInput, 400},
      {vornerr::ErrInvalidRoleType, 400},
      {vornerr::ErrMarshallingFailed, 400},
      {vornerr::ErrInvalidInputFormat, 400},
      {vornerr::ErrUnmarshallingFailed, 400},
      {vornerr::ErrDBAccessFailed, 429},
      {vornerr::ErrDBUpdateFailed, 429},
      {vornerr::ErrS3ConnectionFailed, 429},
      {vornerr::ErrObjectCorrupted, 503},
      {vornerr::ErrInternalError, 500},
      {vornerr::ErrUnknownVolume, 500},
      {ErrorCodeT::FromText("errinternalerror"), 500},
      {ErrorCodeT::FromText("ErrInvalidDN "), 500},
      {ErrorCodeT::FromText("errinvaliddn"), 500},
      {ErrorCodeT(), 500},
  };
  // A code without a status of its own falls back to 500. The match is exact: "ErrInvalidDN" gives
  // 403, while the same text with a trailing blank or in lower case gives 500, as does the empty
  // code.
  for (const auto& c : cases) EXPECT_EQ(c.code.GetHTTPError(), c.status) << c.code.String();
}

TEST(Vornerr, CodesCompareExactly) {
  EXPECT_NE(ErrorCodeT::FromText("errinternalerror"), vornerr::ErrInternalError);
  EXPECT_EQ(ErrorCodeT::FromText("ErrInternalError"), vornerr::ErrInternalError);
  EXPECT_EQ(vornerr::ErrInternalError.String(), "ErrInternalError");
  EXPECT_TRUE(vornerr::ErrInternalError == "ErrInternalError");  // a literal is checked when compiling
  // A code prints as its text with "%v", "%s" and "%q". With "%d" the formatter reports a verb
  // that does not fit, naming the type and the value.
  EXPECT_EQ(gofmt::Sprintf("%v %s %q %d", vornerr::ErrUnknownVolume, vornerr::ErrUnknownVolume,
                           vornerr::ErrUnknownVolume, vornerr::ErrUnknownVolume),
            "ErrUnknownVolume ErrUnknownVolume \"ErrUnknownVolume\" %!d(vornerr.ErrorCodeT=ErrUnknownVolume)");
}

TEST(Vornerr, CodeOfAnyError) {
  EXPECT_EQ(vornerr::CodeOf(vornerr::New(vornerr::ErrNoRunningJobs, "m")), vornerr::ErrNoRunningJobs);
  EXPECT_TRUE(vornerr::CodeOf(errs::New("plain")).empty());
  // A plain error and no error at all both give the empty code, so an empty result does not mean
  // that nothing went wrong.
  EXPECT_TRUE(vornerr::CodeOf(errs::error()).empty());
}

TEST(Vornerr, PopulateRestError) {
  // The reply's code is the text of the error's code, the message comes from the table by that
  // code, and the detail is the error's own message with its causes but without the code: "query"
  // with the causes "timeout" and "!" gives "query, timeout!". A code missing from the table still
  // goes out unchanged, with a general message.
  struct Case {
    errs::error err;
    vornerr::RestErrorT want;
  } cases[] = {
      {vornerr::New(vornerr::ErrUnknownVolume, "Volume VOL1 not mounted"),
       {"ErrUnknownVolume", "Volume not found", "Volume VOL1 not mounted"}},
      {vornerr::New(vornerr::ErrDBAccessFailed, "query", errs::New("timeout"), errs::New("!")),
       {"ErrDBAccessFailed", "An unknown error occurred while accessing the database", "query, timeout!"}},
      // Valid codes that the table does not hold, and codes from outside.
      {vornerr::New(vornerr::ErrTokenInvalidOrExpired, "expired"),
       {"ErrTokenInvalidOrExpired", "Unknown internal error occurred", "expired"}},
      {vornerr::New(ErrorCodeT::FromText("ErrSomethingNew"), "m", errs::New("")),
       {"ErrSomethingNew", "Unknown internal error occurred", "m"}},
      {vornerr::New(ErrorCodeT::FromText("errunknownvolume"), "m"),
       {"errunknownvolume", "Unknown internal error occurred", "m"}},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that all three fields are overwritten and nothing of an earlier
    // reply remains.
    vornerr::RestErrorT rest{"stale", "stale", "stale"};
    Rec(c.err).PopulateRestError(rest);
    EXPECT_EQ(rest.Code, c.want.Code);
    EXPECT_EQ(rest.Message, c.want.Message);
    EXPECT_EQ(rest.Detail, c.want.Detail);
  }
  vornerr::RestErrorT rest;
  Rec(vornerr::New(vornerr::ErrInvalidInput, "<bad>")).PopulateRestError(rest);
  std::string body;
  ASSERT_FALSE(gojson::Marshal(rest, body));
  EXPECT_EQ(body, R"({"code":"ErrInvalidInput","message":"Input data is invalid","detail":"\u003cbad\u003e"})");
}

TEST(Vornerr, CodeTableHoldsEveryRowInOrder) {
  const auto table = vornerr::CodeTable();
  // The fixed count makes adding or removing a row a deliberate step, and it comes first because
  // the loop below uses the table's size to index the code list.
  ASSERT_EQ(table.size(), 105u);
  // The table's order is the order of the code list; the last three codes
  // are valid without an entry.
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].code.String(), vornerr::detail::kKnownCodes[i]);
  for (const ErrorCodeT& extra :
       {vornerr::ErrTokenInvalidOrExpired, vornerr::ErrS3ConnectionFailed, vornerr::ErrObjectCorrupted}) {
    EXPECT_TRUE(vornerr::TableMessage(extra).empty()) << extra.String();
  }
  // TableMessage answers with an empty text for a code it does not hold, so a row with an empty
  // message could not be told from a missing one.
  for (const auto& row : table) EXPECT_FALSE(row.message.empty()) << row.code.String();

  // A sample of rows compared word for word. ErrUndefined and ErrUnknown share one message, so the
  // code cannot be worked out from the message.
  const std::pair<ErrorCodeT, const char*> telling[] = {
      {vornerr::ErrAccessDenied, "Access denied"},
      {vornerr::ErrConfigReadFailed, "An error occurred while reading the configuration"},
      {vornerr::ErrInvalidPolicyFormat, "The policy encoded format is invalid."},
      {vornerr::ErrMarshallingFailed, "An error occured while marshalling the data"},
      {vornerr::ErrUndefined, "An unknown error occurred"},
      {vornerr::ErrUnknown, "An unknown error occurred"},
      {vornerr::ErrUnsupportedAgentCapability, "Failed"},
      {vornerr::ErrUplAgentSecNameAndSuffixNotSpecified,
       "Specify either a secondary volume name or suffix for the tier creation"},
      {vornerr::ErrUplAgentVolumeInMirl, "Volume is already part of a Mirl configuration"},
      {vornerr::ErrConnectingQuarnService, "Unable to connect to Quarn server"},
      {vornerr::ErrDuplicateAgent, "Agent is already registered to Quarn"},
      {vornerr::ErrUnknownAgent, "Agent is not registered to Quarn"},
  };
  for (const auto& [code, message] : telling) EXPECT_EQ(vornerr::TableMessage(code), message) << code.String();
}

// Codes from outside own their text: copies outlive the source, across threads.
TEST(Vornerr, CodesFromOutsideAreSharedSafely) {
  std::string wire = "ErrPeerSpecific";
  ErrorCodeT code = ErrorCodeT::FromText(wire);
  // Overwriting the source after the code was made would show through if the code only pointed at
  // this string.
  wire.assign("overwritten");
  const errs::error err = vornerr::New(code, "m");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Each of the four threads copies and moves the shared code 2000 times, so the ownership
        // of its text is taken and given up concurrently while the error is being read.
        ErrorCodeT copy = code;
        ErrorCodeT moved = std::move(copy);
        EXPECT_EQ(moved.String(), "ErrPeerSpecific");
        EXPECT_EQ(vornerr::CodeOf(err), moved);
        EXPECT_EQ(err.Error(), "ErrPeerSpecific: m");
      }
    });
  }
  // All threads must have ended before the assignment below, since they read code by reference.
  for (auto& th : threads) th.join();
  code = vornerr::ErrUnknown;
  // The error keeps the code it was built with; giving the variable a new value does not reach
  // into the record.
  EXPECT_EQ(vornerr::CodeOf(err).String(), "ErrPeerSpecific");
}

}  // namespace
