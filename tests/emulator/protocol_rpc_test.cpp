// RPC requests on the raw token stream, as SQL Server 2000 (TDS 7.1) and 2005 (TDS 7.2) answer
// them: sp_executesql with typed parameters, sp_prepare / sp_execute / sp_prepexec / sp_unprepare
// with the handle as a RETURNVALUE, several calls in one request, and what is refused.
#include "emulator/wire/Packet.h"
#include "tests/emulator/support/EmulatorFixture.h"
#include "tests/emulator/support/Printers.h"
#include "tests/emulator/support/RawRpc.h"
#include "tests/emulator/support/RawTdsConnection.h"

#include <gtest/gtest.h>

using namespace sqlemu;
using namespace sqlemu::testing;

namespace {

struct Case {
    ServerVersion version;
    uint32_t tds;
};

void PrintTo(const Case& c, std::ostream* os) {
    PrintTo(c.version, os);
}

class RpcTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        server = std::make_unique<RunningEmulator>(GetParam().version, [](EmulatorConfig& c) {
            c.databases.push_back(DatabaseSpec{"Sales", 1});
        });
        raw = std::make_unique<RawTdsConnection>(server->port());
        ASSERT_TRUE(containsByte(raw->login(kTestLogin, kTestPassword, GetParam().tds), 0xAD));
    }
    bool tds72() const { return GetParam().tds >= 0x72000000; }

    std::vector<ReplyEvent> call(const std::vector<RpcCallSpec>& calls) {
        EXPECT_TRUE(raw->sendMessage(tds::kRpc, rpcMessage(calls, tds72())));
        return readReply(raw->readMessage(), tds72());
    }
    RpcParameter text(const std::string& name, const std::string& value) {
        return textParameter(name, value, true);
    }
    static const ReplyEvent& first(const std::vector<ReplyEvent>& events, ReplyEvent::Kind kind) {
        for (const auto& e : events)
            if (e.kind == kind)
                return e;
        throw std::runtime_error("no such token");
    }

    std::unique_ptr<RunningEmulator> server;
    std::unique_ptr<RawTdsConnection> raw;
};

INSTANTIATE_TEST_SUITE_P(Versions, RpcTest,
                         ::testing::Values(Case{ServerVersion::V2000, 0x71000001},
                                           Case{ServerVersion::V2005, 0x72090002}),
                         [](const auto& info) {
                             return info.param.version == ServerVersion::V2000 ? "V2000" : "V2005";
                         });

TEST_P(RpcTest, ExecuteSqlByIdTakesTypedParametersAndEndsAsAProcedure) {
    auto events = call({{"",
                         10,
                         {text("", "SELECT @i, @b, @n, @v, @t, @d"),
                          text("", "@i int, @b bigint, @n nvarchar(20), @v varchar(20), @t bit, @d datetime"),
                          intParameter("@i", -7), bigintParameter("@b", int64_t{1} << 40),
                          text("@n", "Ünïcode 'q'"), textParameter("@v", "plain \x80\xE2", true, true),
                          bitParameter("@t", true), datetimeParameter("@d", 45000, 300)}}});
    ASSERT_EQ(kindsOf(events), "Columns Row DoneInProc ReturnStatus DoneProc");
    EXPECT_EQ(events[0].values, (std::vector<std::string>{"26", "26", "E7", "A7", "68", "6F"}));
    EXPECT_EQ(events[1].values, (std::vector<std::string>{"-7", "1099511627776", "Ünïcode 'q'",
                                                          "plain \x80\xE2", "1", "45000.300"}));
    // A varchar's bytes are read in the server's code page, 1252.
    EXPECT_NE(server->emulator().statementLog().back().text.find("@v = 'plain €â'"), std::string::npos)
        << server->emulator().statementLog().back().text;
    EXPECT_EQ(events[2].status, kDoneCount | 0x01); // DONE_MORE: the procedure goes on
    EXPECT_EQ(events[2].count, 1u);
    EXPECT_EQ(events[3].number, 0);
    EXPECT_EQ(events[4].status, 0); // the last token of the reply

    // By name and without parameters, a statement the program sends answers as its batch would.
    events = call({{"sp_executesql", 0, {text("@stmt", "SELECT * FROM sysdatabases WHERE name = 'Sales'")}}});
    ASSERT_EQ(kindsOf(events), "Columns Row DoneInProc ReturnStatus DoneProc");
    EXPECT_EQ(events[1].values.at(0), "Sales");
    // The log shows the call as the EXEC statement it stands for.
    EXPECT_EQ(server->emulator().statementLog().back().text,
              "EXEC sp_executesql @stmt = N'SELECT * FROM sysdatabases WHERE name = ''Sales'''");
}

TEST_P(RpcTest, PrepareExecuteAndUnprepareCarryTheHandle) {
    auto prepared = call({{"",
                           11,
                           {intParameter("@handle", std::nullopt, true), text("", "@db nvarchar(128)"),
                            text("", "SELECT name FROM sysdatabases WHERE name = @db")}}});
    ASSERT_EQ(kindsOf(prepared), "ReturnValue ReturnStatus DoneProc");
    EXPECT_EQ(prepared[0].text, "@handle");
    EXPECT_EQ(prepared[0].number, 0); // the first parameter
    const std::string handle = prepared[0].values.at(0);
    ASSERT_NE(handle, "NULL");

    for (const char* db : {"Sales", "master"}) {
        auto executed = call({{"", 12, {intParameter("", std::stoi(handle)), text("", db)}}});
        ASSERT_EQ(kindsOf(executed), "Columns Row DoneInProc ReturnStatus DoneProc") << db;
        EXPECT_EQ(executed[1].values.at(0), db);
    }

    EXPECT_EQ(kindsOf(call({{"", 15, {intParameter("", std::stoi(handle))}}})), "ReturnStatus DoneProc");
    auto gone = call({{"", 12, {intParameter("", std::stoi(handle)), text("", "Sales")}}});
    ASSERT_EQ(kindsOf(gone), "Message ReturnStatus DoneProc");
    EXPECT_EQ(gone[0].number, 8179);
    EXPECT_EQ(gone[2].status, kDoneError);
}

TEST_P(RpcTest, PrepExecReturnsItsRowsThenTheHandle) {
    std::vector<std::string> handles;
    for (int n : {5, 6}) {
        auto events = call({{"",
                             13,
                             {intParameter("@handle", std::nullopt, true), text("", "@n int"),
                              text("", "SELECT @n"), intParameter("", n)}}});
        ASSERT_EQ(kindsOf(events), "Columns Row DoneInProc ReturnValue ReturnStatus DoneProc");
        EXPECT_EQ(events[1].values, (std::vector<std::string>{std::to_string(n)}));
        EXPECT_EQ(events[3].text, "@handle");
        EXPECT_EQ(events[4].number, 0);
        handles.push_back(events[3].values.at(0));
    }
    EXPECT_NE(handles[0], handles[1]); // each prepared statement has its own handle
    // The handle runs the statement again with a new value.
    auto again = call({{"", 12, {intParameter("", std::stoi(handles[0])), intParameter("", 9)}}});
    ASSERT_EQ(kindsOf(again), "Columns Row DoneInProc ReturnStatus DoneProc");
    EXPECT_EQ(again[1].values, (std::vector<std::string>{"9"}));
}

TEST_P(RpcTest, SeveralCallsInOneRequestEachEndWithTheirDoneProc) {
    auto events =
        call({{"", 10, {text("", "SELECT 1")}},
              {"sp_nothere", 0, {intParameter("", 1)}},
              {"sp_dboption", 0, {text("", "Sales"), text("", "trunc. log on chkpt."), text("", "TRUE")}}});
    ASSERT_EQ(kindsOf(events),
              "Columns Row DoneInProc ReturnStatus DoneProc Message DoneProc ReturnStatus DoneProc");
    EXPECT_EQ(events[4].status & 0x01, 0x01); // DONE_MORE: more calls follow
    EXPECT_EQ(events[5].number, 2812);
    EXPECT_EQ(events[5].text, "Could not find stored procedure 'sp_nothere'.");
    EXPECT_EQ(events[6].status, 0x01 | kDoneError);
    EXPECT_EQ(events[8].status, 0);
    EXPECT_EQ(server->emulator().statementLog().back().text,
              "EXEC sp_executesql N'SELECT 1'\nEXEC sp_nothere 1\n"
              "EXEC sp_dboption N'Sales', N'trunc. log on chkpt.', N'TRUE'");
}

TEST_P(RpcTest, ErrorsInsideAProcedureSetItsStatusAndTheConnectionGoesOn) {
    struct Refusal {
        RpcCallSpec call;
        int number;
        int32_t status; // 10 minus the error's severity
    };
    const Refusal refusals[] = {
        {{"", 10, {text("", "DROP DATABASE [Nope]")}}, 3701, -1},
        {{"", 10, {text("", "SELECT @a, @b"), text("", "@a int, @b int"), intParameter("", 1)}}, 8178, -6},
        {{"", 10, {text("", "SELECT @a"), text("", "@a int"), intParameter("", 1), intParameter("", 2)}},
         8144,
         -6},
        {{"", 10, {text("", "SELECT @undeclared")}}, 137, -5},
        {{"", 10, {}}, 201, -6},
    };
    for (const auto& r : refusals) {
        auto events = call({r.call});
        const ReplyEvent& m = first(events, ReplyEvent::Message);
        EXPECT_EQ(m.number, r.number) << m.text;
        EXPECT_EQ(first(events, ReplyEvent::ReturnStatus).number, r.status) << m.text;
        EXPECT_EQ(events.back().kind, ReplyEvent::DoneProc) << m.text;
        EXPECT_EQ(events.back().status, kDoneError) << m.text;
    }
    // A type this server does not know (DATETIME2 of TDS 7.3) stops the whole request, as SQL
    // Server 2000 and 2005 refuse it.
    auto unknown =
        call({{"", 10, {text("", "SELECT @d"), text("", "@d datetime2"), datetime2Parameter("@d")}}});
    ASSERT_EQ(kindsOf(unknown), "Message Done");
    EXPECT_EQ(unknown[0].text, "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                               "stream is incorrect. Parameter 3 (\"@d\"): Data type 0x2A is unknown.");
    EXPECT_EQ(kindsOf(call({{"", 10, {text("", "SELECT 1")}}})),
              "Columns Row DoneInProc ReturnStatus DoneProc");
}

} // namespace
