/*
 * Checks the colour, marker and text forms of each result kind, that the stored value keeps its
 * type, and how the kinds and NotApplicable behave when caught or cast through a base class.
 */
#include "kvt_inspect/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kvt_inspect::result {
namespace {

using kvt_plugins::value::make_date_time;

// The text form uses the value's plain text and the printable form its quoted one, so "5" gives
// 5(✓) and Good('5'). Single quotes inside a quoted text are escaped with a backslash, as the
// Error row shows. An absent value reads None in both forms, without quotes.
TEST(ResultKinds, ColourMarkerAndTextForm) {
    struct Case {
        std::shared_ptr<const Result> result;
        std::optional<std::string> color;
        std::string marker;
        std::string text;
        std::string printable;
    };
    const Case cases[] = {
        {std::make_shared<Good>("5"), "green", "\u2713", "5(\u2713)", "Good('5')"},
        {std::make_shared<Neutral>("5"), std::nullopt, "\u2022", "5", "Neutral('5')"},
        {std::make_shared<Bad>("3 is not \u2265 5"), "red", "\u2717", "3 is not \u2265 5(\u2717)",
         "Bad('3 is not \u2265 5')"},
        {std::make_shared<Skipped>(Value()), "grey", "\u2205", "None(\u2205)", "Skipped(None)"},
        {std::make_shared<Error>("RuntimeError('x')"), "blue", "\u2620", "RuntimeError('x')(\u2620)",
         "Error('RuntimeError(\\'x\\')')"},
    };
    // The text form labels the colour and marker checks; the last two show their own texts when
    // they fail.
    for (const auto& c : cases) {
        EXPECT_EQ(c.result->color(), c.color) << c.text;
        EXPECT_EQ(c.result->marker(), c.marker) << c.text;
        EXPECT_EQ(c.result->text_form(), c.text);
        EXPECT_EQ(c.result->printable_form(), c.printable);
    }
    // A plain Result can be made with any colour and marker.
    const Result plain(7, "yellow", "?");
    EXPECT_EQ(plain.text_form(), "7(?)");
}

// A result must hand back the date with time as such, not as text, so that code reading it can
// still work with the typed value.
TEST(ResultKinds, ValueIsKeptItselfNotItsText) {
    const auto when = make_date_time(2021, 1, 9, 12, 0);
    const Neutral neutral(when);
    ASSERT_TRUE(neutral.value().is<kvt_plugins::value::DateTime>());
    EXPECT_EQ(neutral.value().as<kvt_plugins::value::DateTime>(), when);
    EXPECT_EQ(Neutral(0).value(), Value(0));
}

// Counting of results relies on dynamic_cast, so a subclass must be found as Bad through the base
// pointer and must not be taken for an Error.
TEST(ResultKinds, KindsDerivedFromBadCountAsBad) {
    struct VeryBad : Bad {
        using Bad::Bad;
    };
    const std::shared_ptr<const Result> result = std::make_shared<VeryBad>("x");
    EXPECT_NE(dynamic_cast<const Bad*>(result.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const Error*>(result.get()), nullptr);
}

// Raised without argument, it has an absent first argument and an empty message, not a null
// pointer.
TEST(NotApplicable, CarriesItsOptionalFirstArgument) {
    const NotApplicable bare;
    EXPECT_FALSE(bare.first_argument().has_value());
    EXPECT_STREQ(bare.what(), "");
    const NotApplicable with_message("No VPN certificate installed");
    EXPECT_EQ(with_message.first_argument(), Value("No VPN certificate installed"));
    EXPECT_STREQ(with_message.what(), "No VPN certificate installed");
    // An ordinary failure: handlers of std::exception catch it.
    EXPECT_THROW(throw NotApplicable(), std::exception);
}

}  // namespace
}  // namespace kvt_inspect::result
