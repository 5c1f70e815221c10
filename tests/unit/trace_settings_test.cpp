// The conversation's trace settings, read from section "Trace" of its store.
#include "conversation/conversation_records.h"
#include "records/connector_data.h"
#include "tests/support/connector_test.h"
#include "trace/trace_settings.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixture keeps one conversation and its connector data for the whole test. Tests put items in
// the conversation's store, call Refresh() and read the outcome from the record, so they depend on
// a refresh updating that record in place.
class TraceSettings : public ConnectorTest {
protected:
    void SetUp() override
    {
        ConnectorTest::SetUp();
        own = &host.NewConversation();
        // A fatal failure here keeps googletest from running the test body, so no test reads
        // through a null data pointer.
        ASSERT_EQ(CreateORVData(&conversation().context), ResultOk);
        data = conversation().context.connectorData;
    }

    void TearDown() override
    {
        // The file name is released while the record that holds it can still be reached, before
        // the base fixture's own teardown runs.
        ReleaseTraceFileOf(conversation());
        ConnectorTest::TearDown();
    }

    static void ReleaseTraceFileOf(Conversation &c)
    {
        QxFree(c.context.connectorData->traceFile);
        // Cleared at once, so that nothing reaches the freed text through the record.
        c.context.connectorData->traceFile = nullptr;
    }

    // Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function
    // returning void. A refused refresh is still reported, and the caller then sees the fields as
    // they were.
    ConnectorData &Refresh()
    {
        EXPECT_EQ(RefreshTraceSettings(&conversation().context), ResultOk);
        return *data;
    }

    Conversation &conversation() { return *own; }

    Conversation *own = nullptr;
    ConnectorData *data = nullptr;
};

struct WordCase {
    // No value means the store has no such item; an empty string is an item with empty text. Both
    // are tested.
    std::optional<std::string> value;
    int32_t level;
    bool logged;
};

// googletest finds this overload through the namespace of WordCase and names a failing case by its
// word. Quotes tell a stored "none" from a missing item.
void PrintTo(const WordCase &c, std::ostream *out)
{
    *out << (c.value ? '"' + *c.value + '"' : "none");
}

class DataTraceWord : public TraceSettings, public ::testing::WithParamInterface<WordCase> {};

TEST_P(DataTraceWord, GivesItsLevel)
{
    const WordCase &c = GetParam();
    if (c.value)
        conversation().SetStore("Trace", "data-trace", *c.value);
    EXPECT_EQ(Refresh().dataTraceLevel, c.level);
    // Only cases that have a value set logged, which is what makes reading *c.value valid here. A
    // new case without a value must keep it false.
    if (c.logged)
        EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: Unrecognized data-trace option \"" + *c.value + "\""));
    else
        EXPECT_THAT(host.Logs(), IsEmpty());
}

// Words count whole and in either letter case: "HEADER" gives 1 and "Dump" gives 4, while "dumps"
// and "header " with its trailing blank give 0 and a log line. "No" and "nothing" are accepted
// words for 0; "n" and "off" also end at 0 but are logged as unrecognized.
INSTANTIATE_TEST_SUITE_P(
    Words, DataTraceWord,
    ::testing::Values(WordCase{std::nullopt, 0, false}, WordCase{"", 0, false}, WordCase{"NONE", 0, false},
                      WordCase{"No", 0, false}, WordCase{"nothing", 0, false}, WordCase{"n", 0, true},
                      WordCase{"off", 0, true}, WordCase{"header", 1, false}, WordCase{"HEADER", 1, false},
                      WordCase{"FMH", 2, false}, WordCase{"Structure", 2, false}, WordCase{"all", 3, false},
                      WordCase{"Dump", 4, false}, WordCase{"dumps", 0, true}, WordCase{"header ", 0, true}));

struct SwitchCase {
    std::optional<std::string> value;
    uint32_t enabled;
};

void PrintTo(const SwitchCase &c, std::ostream *out)
{
    *out << (c.value ? '"' + *c.value + '"' : "none");
}

class TraceSwitch : public TraceSettings, public ::testing::WithParamInterface<SwitchCase> {};

// The first character alone decides: "yellow" turns the trace on, while " yes" leaves it off
// because it begins with a blank. Unlike data-trace, no value is reported as wrong, so the log
// must stay empty.
TEST_P(TraceSwitch, IsOnForAnyValueBeginningWithY)
{
    if (GetParam().value)
        conversation().SetStore("Trace", "trace", *GetParam().value);
    EXPECT_EQ(Refresh().traceEnabled, GetParam().enabled);
    EXPECT_THAT(host.Logs(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Values, TraceSwitch,
                         ::testing::Values(SwitchCase{"yes", 1}, SwitchCase{"Y", 1}, SwitchCase{"yellow", 1},
                                           SwitchCase{"true", 0}, SwitchCase{"on", 0}, SwitchCase{"1", 0},
                                           SwitchCase{"", 0}, SwitchCase{" yes", 0}, SwitchCase{std::nullopt, 0}));

struct AllMaxCase {
    std::optional<std::string> value;
    uint32_t allMax;
    bool logged;
};

void PrintTo(const AllMaxCase &c, std::ostream *out)
{
    *out << (c.value ? '"' + *c.value + '"' : "none");
}

class AllMax : public TraceSettings, public ::testing::WithParamInterface<AllMaxCase> {};

TEST_P(AllMax, IsAnUnsignedDecimalNumber)
{
    const AllMaxCase &c = GetParam();
    // An earlier value of 77 shows that the refresh always writes the field: with "many", or with
    // no item at all, the result must be 0 and not the 77 left behind.
    data->allMax = 77;
    if (c.value)
        conversation().SetStore("Trace", "allmax", *c.value);
    EXPECT_EQ(Refresh().allMax, c.allMax);
    if (c.logged)
        EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: Illegal value \"" + *c.value + "\" for \"allmax\" parameter"));
    else
        EXPECT_THAT(host.Logs(), IsEmpty());
}

// Leading blanks and a plus sign are accepted, a trailing blank or a hexadecimal prefix is not.
// "-1" wraps to 4294967295, and 99999999999 is held at that same largest value, both without a log
// line. Empty text counts as no item.
INSTANTIATE_TEST_SUITE_P(Numbers, AllMax,
                         ::testing::Values(AllMaxCase{"  42", 42, false}, AllMaxCase{"42 ", 0, true},
                                           AllMaxCase{"-1", 4294967295u, false}, AllMaxCase{"0x10", 0, true},
                                           AllMaxCase{"+7", 7, false}, AllMaxCase{"4294967295", 4294967295u, false},
                                           AllMaxCase{"99999999999", 4294967295u, false},
                                           AllMaxCase{"many", 0, true}, AllMaxCase{"", 0, false},
                                           AllMaxCase{std::nullopt, 0, false}));

TEST_F(TraceSettings, BadValuesAreLoggedAndTheOtherSettingsStillRead)
{
    // The refresh copies this stamp into the record, even when some of the values it reads are
    // bad.
    configStamp.store(1234);
    conversation().SetStore("Trace", "trace", "yes");
    conversation().SetStore("Trace", "data-trace", "verbose");
    conversation().SetStore("Trace", "allmax", "ten");
    conversation().SetStore("Trace", "file", "/var/trace/ctg.trc");

    Refresh();
    EXPECT_EQ(data->settingsStamp, 1234);
    EXPECT_EQ(data->traceEnabled, 1u);
    EXPECT_EQ(data->dataTraceLevel, 0);
    EXPECT_EQ(data->allMax, 0u);
    EXPECT_STREQ(data->traceFile, "/var/trace/ctg.trc");
    // The order matters to ElementsAre: data-trace is reported before allmax.
    EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: Unrecognized data-trace option \"verbose\"",
                                         "ISC connector: Illegal value \"ten\" for \"allmax\" parameter"));

    // Each reading of a bad value says so again.
    host.ClearRecords();
    // The stamp is still 1234, yet the store is read again. Clearing the records first makes the
    // two lines those of this refresh alone.
    Refresh();
    EXPECT_EQ(host.Logs().size(), 2u);
}

TEST_F(TraceSettings, AnUnchangedFileKeepsItsTextAndARemovedOneIsReleased)
{
    conversation().SetStore("Trace", "file", "a.trc");
    const char *first = Refresh().traceFile;
    ASSERT_STREQ(first, "a.trc");
    // This count includes the block that holds "a.trc"; the later checks are measured against it.
    const size_t held = host.OutstandingAllocations();

    // The pointers are compared, not the texts: an equal name must leave the old block in place.
    EXPECT_EQ(Refresh().traceFile, first);
    EXPECT_EQ(host.OutstandingAllocations(), held) << "the new copy of the same name is released";

    conversation().SetStore("Trace", "file", "A.trc");
    EXPECT_STREQ(Refresh().traceFile, "A.trc") << "letter case counts";

    conversation().RemoveStore("Trace", "file");
    EXPECT_EQ(Refresh().traceFile, nullptr);
    // One block fewer than before, since the old name is released and nothing takes its place.
    EXPECT_EQ(host.OutstandingAllocations(), held - 1);

    // An empty name is no file either: lines go to the host's output.
    conversation().SetStore("Trace", "file", "b.trc");
    Refresh();
    conversation().SetStore("Trace", "file", "");
    EXPECT_EQ(Refresh().traceFile, nullptr);
    EXPECT_EQ(host.OutstandingAllocations(), held - 1);
}

TEST_F(TraceSettings, AreRefusedWithoutAValidRecord)
{
    EXPECT_EQ(RefreshTraceSettings(nullptr), ResultBadParameter);
    // This conversation never went through CreateORVData, so it has no connector data to refresh.
    Conversation &bare = host.NewConversation();
    EXPECT_EQ(RefreshTraceSettings(&bare.context), ResultBadParameter);
    // A stamp other than 0 would show up in settingsStamp if the refused call had gone ahead.
    configStamp.store(99);
    data->marker = 0x1234;
    EXPECT_EQ(RefreshTraceSettings(&conversation().context), ResultBadParameter);
    // The marker is put back so that the record is valid again for whatever runs after the test.
    data->marker = connectorDataMarker;
    EXPECT_EQ(data->settingsStamp, 0) << "nothing changed";
    // No item was asked for, so the refusal comes before any reading of the store.
    EXPECT_EQ(host.CallCount(Service::GetContextStoreItemCopy), 0u);
    EXPECT_THAT(host.Logs(), IsEmpty());
}

} // namespace
} // namespace scripted
