#include "emulator/engine/Procedures.h"

#include "emulator/Messages.h"
#include "emulator/engine/parser/SqlLexer.h"

#include <algorithm>

namespace sqlemu {

namespace {

// The statements inside a procedure: each ends with DONEINPROC, and the worst error they meet
// decides the procedure's return status.
class ProcedureBody : public ForwardingReply {
public:
    using ForwardingReply::ForwardingReply;
    void message(const Message& m) override {
        if (m.severity > 10)
            worstSeverity = std::max<int>(worstSeverity, m.severity);
        inner_.message(m);
    }
    void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) override {
        inner_.done(kind == DoneKind::Done ? DoneKind::DoneInProc : kind, status, curCmd, rowCount);
    }

    int worstSeverity = 0;
};

// A procedure called by RPC that runs as its EXEC statement: the DONE that ends the statement is the
// procedure's DONEPROC.
class CallAsStatement : public ForwardingReply {
public:
    using ForwardingReply::ForwardingReply;
    void done(DoneKind kind, uint16_t status, uint16_t curCmd, uint64_t rowCount) override {
        inner_.done(kind == DoneKind::Done ? DoneKind::DoneProc : kind, status, curCmd, rowCount);
    }
};

// SQL Server's return status of a procedure that ended without RETURN: 0, or for an error of
// severity 11 to 24 the values -1 to -14.
int32_t returnStatusFor(int worstSeverity) {
    return worstSeverity > 10 ? 10 - worstSeverity : 0;
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The procedure a call names: the last part of a dotted name, without brackets.
std::string procedureName(const std::string& called) {
    std::string name = called.substr(called.rfind('.') == std::string::npos ? 0 : called.rfind('.') + 1);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    return name;
}

struct Declaration {
    std::string name;
    bool output = false;
};

// "@P1 int, @P2 nvarchar(10) OUTPUT": the declared names in order; nullopt when it is not a list of
// declarations, with the token that is wrong.
std::optional<std::vector<Declaration>> parseDeclarations(const std::string& text, std::string& wrong) {
    LexResult lex = lexBatch(text);
    std::vector<Declaration> out;
    if (lex.failure != LexFailure::None) {
        wrong = text;
        return std::nullopt;
    }
    size_t i = 0;
    const auto& t = lex.tokens;
    while (t[i].kind != TokenKind::End) {
        if (t[i].kind != TokenKind::Word || t[i].value.size() < 2 || t[i].value[0] != '@') {
            wrong = t[i].text;
            return std::nullopt;
        }
        Declaration d;
        d.name = t[i++].value;
        int depth = 0;
        bool typed = false;
        while (t[i].kind != TokenKind::End &&
               !(depth == 0 && t[i].kind == TokenKind::Symbol && t[i].value == ",")) {
            if (t[i].kind == TokenKind::Symbol && t[i].value == "(")
                ++depth;
            if (t[i].kind == TokenKind::Symbol && t[i].value == ")")
                --depth;
            if (t[i].kind == TokenKind::Word &&
                (equalsIgnoreCase(t[i].value, "output") || equalsIgnoreCase(t[i].value, "out")))
                d.output = true;
            typed = true;
            ++i;
        }
        if (!typed) {
            wrong = d.name;
            return std::nullopt;
        }
        out.push_back(std::move(d));
        if (t[i].kind == TokenKind::Symbol)
            ++i; // the comma
    }
    return out;
}

// A parameter given in a batch's EXEC, typed as its literal is.
ProcedureParameter parameterFrom(const ExecArg& a) {
    ProcedureParameter p;
    p.name = a.name;
    if (a.isNull) {
        p.type = ColumnDef{"", SqlType::Int};
        return p;
    }
    bool number = !a.value.empty() && (std::isdigit(static_cast<unsigned char>(a.value.back())) != 0) &&
                  a.value.find_first_not_of("-0123456789") == std::string::npos;
    if (number && a.value.size() < 19) {
        p.type = ColumnDef{"", SqlType::Int};
        p.value = static_cast<int64_t>(std::stoll(a.value));
        return p;
    }
    p.type = ColumnDef{"", SqlType::NVarChar, 8000};
    p.value = a.value;
    return p;
}

class Procedures : public ProcedureStatements {
public:
    Procedures(EngineState& state, ProcedureRunner runner) : state_(state), runner_(std::move(runner)) {}

    std::optional<Outcome> run(Session& s, const Statement& statement, ReplySink& sink) override {
        const auto* st = std::get_if<ExecStmt>(&statement);
        if (!st)
            return std::nullopt;
        if (isParameterised(st->procedure)) {
            ProcedureCall call;
            call.procedure = st->procedure;
            for (const auto& a : st->args)
                call.parameters.push_back(parameterFrom(a));
            this->call(s, call, sink);
            return Outcome::Done;
        }
        fail(sink, {msg::procedureNotFound(st->procedure)});
        return Outcome::Done;
    }

    void call(Session& s, const ProcedureCall& call, ReplySink& sink) override {
        const std::string name = lowerAscii(procedureName(call.procedure));
        if (name == "sp_executesql")
            return executeSql(s, call, sink);
        if (name == "sp_prepare" || name == "sp_prepexec")
            return prepare(s, call, name == "sp_prepexec", sink);
        if (name == "sp_execute")
            return execute(s, call, sink);
        if (name == "sp_unprepare")
            return unprepare(s, call, sink);
        // Any other procedure runs as its EXEC statement in a batch would.
        ExecStmt st;
        st.procedure = procedureName(call.procedure);
        for (const auto& p : call.parameters) {
            ExecArg a;
            a.name = p.name;
            a.isNull = std::holds_alternative<std::monostate>(p.value);
            if (!a.isNull) {
                a.value = valueAsLiteral(p.type, p.value);
                if (const auto* text = std::get_if<std::string>(&p.value))
                    a.value = *text;
            }
            st.args.push_back(std::move(a));
        }
        CallAsStatement framed(sink);
        runner_.statement(s, Statement{st}, framed);
    }

private:
    static bool isParameterised(const std::string& procedure) {
        std::string name = lowerAscii(procedureName(procedure));
        return name == "sp_executesql" || name == "sp_prepare" || name == "sp_prepexec" ||
               name == "sp_execute" || name == "sp_unprepare";
    }

    // Ends a procedure that did not run: its error, and DONEPROC.
    void refuse(ReplySink& sink, const Message& m) {
        sink.message(m);
        sink.returnStatus(returnStatusFor(m.severity));
        sink.done(DoneKind::DoneProc, kDoneError, kCmdExecute, 0);
    }

    // The parameter at position (when given by position) or by one of its names.
    static const ProcedureParameter* argument(const ProcedureCall& call, size_t position,
                                              std::initializer_list<const char*> names) {
        for (const auto& p : call.parameters)
            for (const char* n : names)
                if (equalsIgnoreCase(p.name, n))
                    return &p;
        if (position < call.parameters.size() && call.parameters[position].name.empty())
            return &call.parameters[position];
        return nullptr;
    }

    static std::optional<std::string> textOf(const ProcedureParameter* p) {
        if (!p)
            return std::nullopt;
        if (const auto* s = std::get_if<std::string>(&p->value))
            return *s;
        return std::nullopt;
    }

    static std::optional<int64_t> integerOf(const ProcedureParameter* p) {
        if (!p)
            return std::nullopt;
        if (const auto* i = std::get_if<int64_t>(&p->value))
            return *i;
        return std::nullopt;
    }

    // Gives each declared name its value, from the call's parameters from position first on: by
    // name, or by position in the order declared. A message when they do not fit.
    std::optional<Message> bind(const std::string& declarations, const std::string& text,
                                const ProcedureCall& call, size_t first,
                                std::vector<ProcedureParameter>& bound, std::vector<size_t>& origin) {
        std::string wrong;
        std::vector<Declaration> declared;
        if (!declarations.empty()) {
            auto parsed = parseDeclarations(declarations, wrong);
            if (!parsed)
                return msg::incorrectSyntax(wrong);
            declared = std::move(*parsed);
        }
        std::vector<std::optional<size_t>> given(declared.size());
        size_t next = 0;
        for (size_t i = first; i < call.parameters.size(); ++i) {
            const ProcedureParameter& p = call.parameters[i];
            size_t slot = declared.size();
            if (p.name.empty()) {
                slot = next++;
                if (slot >= declared.size())
                    return msg::tooManyArguments(procedureName(call.procedure));
            } else {
                for (size_t k = 0; k < declared.size(); ++k)
                    if (equalsIgnoreCase(declared[k].name, p.name))
                        slot = k;
                if (slot == declared.size())
                    return msg::notAParameter(p.name, procedureName(call.procedure));
            }
            given[slot] = i;
        }
        for (size_t k = 0; k < declared.size(); ++k) {
            if (!given[k])
                return msg::queryParameterNotSupplied(declarations, text, declared[k].name);
            ProcedureParameter p = call.parameters[*given[k]];
            p.name = declared[k].name;
            bound.push_back(std::move(p));
            origin.push_back(*given[k]);
        }
        return std::nullopt;
    }

    // Runs text with the call's values from position first on, and ends the procedure. handle, when
    // given, comes back as the first parameter's RETURNVALUE.
    void runBody(Session& s, const ProcedureCall& call, const PreparedStatement& prepared, size_t first,
                 std::optional<int32_t> handle, ReplySink& sink) {
        std::vector<ProcedureParameter> bound;
        std::vector<size_t> origin;
        if (auto problem = bind(prepared.declarations, prepared.text, call, first, bound, origin)) {
            if (handle)
                sink.returnValue(0, handleName(call), handleType(), int64_t{*handle});
            return refuse(sink, *problem);
        }
        ProcedureBody body(sink);
        if (runner_.batch(s, prepared.text, &bound, body) == Outcome::Cancelled)
            return;
        if (handle)
            sink.returnValue(0, handleName(call), handleType(), int64_t{*handle});
        for (size_t k = 0; k < bound.size(); ++k)
            if (call.parameters[origin[k]].output)
                sink.returnValue(static_cast<uint16_t>(origin[k]), bound[k].name, bound[k].type,
                                 bound[k].value);
        sink.returnStatus(returnStatusFor(body.worstSeverity));
        sink.done(DoneKind::DoneProc, body.worstSeverity > 10 ? kDoneError : 0, kCmdExecute, 0);
    }

    static ColumnDef handleType() {
        ColumnDef c{"", SqlType::Int};
        c.nullable = true;
        return c;
    }
    static std::string handleName(const ProcedureCall& call) {
        return call.parameters.empty() || call.parameters[0].name.empty() ? "@handle"
                                                                          : call.parameters[0].name;
    }

    // sp_executesql @stmt, @params, values...
    void executeSql(Session& s, const ProcedureCall& call, ReplySink& sink) {
        auto text = textOf(argument(call, 0, {"@stmt", "@statement"}));
        if (!text)
            return refuse(sink, msg::parameterNotSupplied(state_.version(), "sp_executesql", "@statement"));
        PreparedStatement statement;
        statement.text = *text;
        statement.declarations = textOf(argument(call, 1, {"@params"})).value_or("");
        runBody(s, call, statement, statement.declarations.empty() && call.parameters.size() < 2 ? 1 : 2,
                std::nullopt, sink);
    }

    // sp_prepare @handle OUTPUT, @params, @stmt [, @options]; sp_prepexec @handle OUTPUT, @params, @stmt,
    // values...
    void prepare(Session& s, const ProcedureCall& call, bool execute, ReplySink& sink) {
        const char* name = execute ? "sp_prepexec" : "sp_prepare";
        auto text = textOf(argument(call, 2, {"@stmt"}));
        if (!text)
            return refuse(sink, msg::parameterNotSupplied(state_.version(), name, "@stmt"));
        PreparedStatement statement;
        statement.text = *text;
        statement.declarations = textOf(argument(call, 1, {"@params"})).value_or("");
        int32_t handle = s.nextHandle++;
        s.prepared[handle] = statement;
        if (execute)
            return runBody(s, call, statement, 3, handle, sink);
        sink.returnValue(0, handleName(call), handleType(), int64_t{handle});
        sink.returnStatus(0);
        sink.done(DoneKind::DoneProc, kDoneFinal, kCmdExecute, 0);
    }

    // sp_execute @handle, values...
    void execute(Session& s, const ProcedureCall& call, ReplySink& sink) {
        auto handle = integerOf(argument(call, 0, {"@handle"}));
        if (!handle)
            return refuse(sink, msg::parameterNotSupplied(state_.version(), "sp_execute", "@handle"));
        auto found = s.prepared.find(static_cast<int32_t>(*handle));
        if (found == s.prepared.end())
            return refuse(sink, msg::preparedStatementNotFound(*handle));
        PreparedStatement statement = found->second; // the statement may unprepare itself
        runBody(s, call, statement, 1, std::nullopt, sink);
    }

    // sp_unprepare @handle
    void unprepare(Session& s, const ProcedureCall& call, ReplySink& sink) {
        auto handle = integerOf(argument(call, 0, {"@handle"}));
        if (!handle)
            return refuse(sink, msg::parameterNotSupplied(state_.version(), "sp_unprepare", "@handle"));
        if (s.prepared.erase(static_cast<int32_t>(*handle)) == 0)
            return refuse(sink, msg::preparedStatementNotFound(*handle));
        sink.returnStatus(0);
        sink.done(DoneKind::DoneProc, kDoneFinal, kCmdExecute, 0);
    }

    EngineState& state_;
    ProcedureRunner runner_;
};

} // namespace

std::unique_ptr<ProcedureStatements> procedureStatements(EngineState& state, ProcedureRunner runner) {
    return std::make_unique<Procedures>(state, std::move(runner));
}

} // namespace sqlemu
