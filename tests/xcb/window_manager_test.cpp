// The window on Qt's X11 platform, as a window manager sees it while a long
// statement runs: it answers _NET_WM_PING at once, and a close request
// (WM_DELETE_WINDOW) closes it only once the run has ended; during a sign-in
// that waits for a silent server, the close request ends the run and closes it,
// whenever in the wait it comes.

#include "tests/support/HangDetector.h"
#include "tests/support/SilentServer.h"
#include "tests/support/WindowWithServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace {

const char* const kShrink = "DBCC SHRINKDATABASE ([Sales], 10)";

// A client of the test's own on the display, speaking to the window as a window
// manager does.
class WindowManagerClient {
public:
    WindowManagerClient() : connection_(xcb_connect(nullptr, nullptr)) {
        if (!Ok())
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // The window sends its answer to a ping to the root window, for whoever
        // watches the root's structure.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        protocols_ = Atom("WM_PROTOCOLS");
        ping_ = Atom("_NET_WM_PING");
        deleteWindow_ = Atom("WM_DELETE_WINDOW");
        xcb_flush(connection_);
    }
    ~WindowManagerClient() { xcb_disconnect(connection_); }
    WindowManagerClient(const WindowManagerClient&) = delete;
    WindowManagerClient& operator=(const WindowManagerClient&) = delete;

    bool Ok() const { return xcb_connection_has_error(connection_) == 0; }

    // True when the window answers within `limit`.
    bool Ping(xcb_window_t window, uint32_t stamp, std::chrono::milliseconds limit) {
        Send(window, ping_, stamp);
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                bool answer = false;
                if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                    answer = message->window == root_ && message->type == protocols_ &&
                             message->data.data32[0] == ping_ && message->data.data32[1] == stamp;
                }
                std::free(event);
                if (answer)
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || !Ok())
                return false;
            pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        }
    }

    // The title bar's close button; returns once the X server has passed it on.
    void RequestClose(xcb_window_t window) {
        Send(window, deleteWindow_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    // A WM_PROTOCOLS message to the client that made the window.
    void Send(xcb_window_t window, xcb_atom_t protocol, uint32_t stamp) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocols_;
        message.data.data32[0] = protocol;
        message.data.data32[1] = stamp;
        message.data.data32[2] = window;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection_);
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t protocols_ = XCB_ATOM_NONE;
    xcb_atom_t ping_ = XCB_ATOM_NONE;
    xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
};

class WindowManager : public WindowWithServer {
protected:
    void TearDown() override {
        ui::SetProcessMessagesHook({});
        WindowWithServer::TearDown();
    }

    // Waits until the window shows on the display.
    bool exposed(QWindow* window) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            if (window->isExposed())
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return false;
    }
};

TEST_F(WindowManager, TheWindowAnswersPingsDuringALongStatementAndClosesOnlyOnceTheRunHasEnded) {
    createForm();
    intoBackupMode();
    server->clearStatementLog();
    pick("Sales");
    form->show();
    ASSERT_TRUE(exposed(form->windowHandle()));
    const auto window = static_cast<xcb_window_t>(form->winId());
    server->delayStatement("DBCC SHRINKDATABASE", 2000ms);

    // The first pacing point of the Shrink follows its statement.
    std::atomic<bool> statementEnded = false;
    std::vector<bool> shownAtPacing;
    ui::SetProcessMessagesHook([&] {
        statementEnded = true;
        shownAtPacing.push_back(form->isVisible());
    });
    bool connected = false;
    bool answered = false;
    bool answeredDuringStatement = false;
    bool closeRequestedDuringStatement = false;
    std::thread windowManager([&] {
        WindowManagerClient client;
        connected = client.Ok();
        if (!connected)
            return;
        // Once the statement has reached the server the window thread waits for it.
        const auto arrived = [&] {
            for (const sqlemu::LoggedBatch& batch : server->statementLog())
                if (batch.text == kShrink)
                    return true;
            return false;
        };
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !arrived() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        answered = client.Ping(window, 4242, 1000ms);
        answeredDuringStatement = !statementEnded;
        client.RequestClose(window);
        closeRequestedDuringStatement = !statementEnded;
    });
    dialogs.expectMessage("Shrink-ul a fost realizat cu succes.");

    form->sbShrink->click();
    windowManager.join();

    ASSERT_TRUE(connected);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(answeredDuringStatement);
    EXPECT_TRUE(closeRequestedDuringStatement);
    EXPECT_EQ(shownAtPacing, (std::vector<bool>{true, true}));
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(statements(), QStringList{kShrink});
}

// Whose sign-in the close request comes to, and when: as the run starts (before the server has
// taken the connection, or, for the restore, at a pacing point before it signs in), once the server
// has the PRELOGIN, or between two of the wait's slices of a second.
enum class Signing { ModeSwitch, Restore };
enum class Moment { AsTheRunStarts, AfterPrelogin, BetweenSlices };

struct SignInCase {
    const char* name;
    Signing signing;
    Moment moment;
};

class CloseDuringASignIn : public WindowManager, public ::testing::WithParamInterface<SignInCase> {};

// A close that is honoured only part of the time must not pass: every case is tried this often.
constexpr int kTries = 7;

TEST_P(CloseDuringASignIn, ClosesTheWindowWheneverItComes) {
    const SignInCase& c = GetParam();
    for (int t = 1; t <= kTries && !HasFailure(); ++t) {
        SCOPED_TRACE("try " + std::to_string(t));
        // Ended by the close, the run takes a second at most; anything longer is the fault.
        HangDetector watchdog(std::chrono::seconds(12),
                              "a close request during a sign-in to a silent server");
        SilentServer silent(SilentServer::Kind::Accepting);
        TempFolder files;
        files.write("Sales.bak", "a backup");
        createForm();
        typeLogin(kAdminLogin, kAdminPassword);
        form->edtServer->setText(QString::fromStdString(silent.Address()));
        QAbstractButton* button = form->cbBackUp;
        if (c.signing == Signing::Restore) {
            form->edtCaleBD->setText(files.path());
            form->edtCaleBak->setText(files.file("Sales.bak"));
            form->ComboBox1->setEditText("Sales");
            button = form->sbRestore;
        }
        form->show();
        ASSERT_TRUE(exposed(form->windowHandle()));
        const auto window = static_cast<xcb_window_t>(form->winId());
        std::atomic<bool> clicked = false;
        bool connected = false;
        bool requested = false;
        std::thread windowManager([&] {
            WindowManagerClient client;
            connected = client.Ok();
            if (!connected)
                return;
            const auto waitFor = [](const auto& done) {
                for (auto end = std::chrono::steady_clock::now() + 10s;
                     !done() && std::chrono::steady_clock::now() < end;)
                    std::this_thread::sleep_for(2ms);
                return done();
            };
            if (!waitFor([&] { return clicked.load(); }))
                return;
            switch (c.moment) {
            case Moment::AsTheRunStarts:
                break;
            case Moment::AfterPrelogin:
                if (!waitFor([&] {
                        const std::vector<std::string> received = silent.Received();
                        return !received.empty() && !received[0].empty();
                    }))
                    return;
                break;
            case Moment::BetweenSlices:
                if (!waitFor([&] { return silent.Connections() > 0; }))
                    return;
                std::this_thread::sleep_for(1500ms);
                break;
            }
            requested = true;
            client.RequestClose(window);
        });
        QTimer::singleShot(0, form.get(), [&] { clicked = true; });

        button->click();
        windowManager.join();

        ASSERT_TRUE(connected);
        ASSERT_TRUE(requested);
        EXPECT_FALSE(form->isVisible());
        EXPECT_TRUE(dialogs.shown().empty());
        EXPECT_LE(silent.Connections(), 1);
        EXPECT_TRUE(statements().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CloseDuringASignIn,
    ::testing::Values(SignInCase{"ModeSwitchAsItStarts", Signing::ModeSwitch, Moment::AsTheRunStarts},
                      SignInCase{"ModeSwitchAfterPrelogin", Signing::ModeSwitch, Moment::AfterPrelogin},
                      SignInCase{"ModeSwitchBetweenSlices", Signing::ModeSwitch, Moment::BetweenSlices},
                      SignInCase{"RestoreAsItStarts", Signing::Restore, Moment::AsTheRunStarts},
                      SignInCase{"RestoreAfterPrelogin", Signing::Restore, Moment::AfterPrelogin},
                      SignInCase{"RestoreBetweenSlices", Signing::Restore, Moment::BetweenSlices}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
