#pragma once

// What the window does while a statement or the archive step runs: the captions
// it takes, the paints it gets, input posted to it as the window system would.

#include "tests/support/PostedInput.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <gtest/gtest.h>
#include <vector>

// Every caption the window takes, in order.
class Captions {
public:
    explicit Captions(QWidget* window) {
        connection_ = QObject::connect(window, &QWidget::windowTitleChanged,
                                       [this](const QString& title) { seen_ << title; });
    }
    ~Captions() { QObject::disconnect(connection_); }
    Captions(const Captions&) = delete;
    Captions& operator=(const Captions&) = delete;

    const QStringList& seen() const { return seen_; }

    // What followed "<caption>  -  <activity> " in each caption that told of
    // that activity ("40%", "0:01"), in order.
    QStringList details(const QString& caption, const QString& activity) const {
        const QString prefix = caption + QStringLiteral("  -  ") + activity + u' ';
        QStringList found;
        for (const QString& title : seen_)
            if (title.startsWith(prefix))
                found << title.mid(prefix.size());
        return found;
    }

    // Every caption is the edition's own or tells of one of the activities.
    void expectOnly(const QString& caption, const QStringList& activities) const {
        for (const QString& title : seen_) {
            bool known = title == caption;
            for (const QString& activity : activities)
                known = known || title.startsWith(caption + QStringLiteral("  -  ") + activity + u' ');
            EXPECT_TRUE(known) << title.toStdString();
        }
    }

private:
    QStringList seen_;
    QMetaObject::Connection connection_;
};

// The numbers of details such as "40%"; a detail of another form fails the test.
inline std::vector<int> Percentages(const QStringList& details) {
    static const QRegularExpression form(QStringLiteral("^(\\d{1,3})%$"));
    std::vector<int> percents;
    for (const QString& detail : details) {
        const QRegularExpressionMatch match = form.match(detail);
        EXPECT_TRUE(match.hasMatch()) << detail.toStdString();
        if (match.hasMatch())
            percents.push_back(match.captured(1).toInt());
    }
    return percents;
}

// The seconds of details such as "1:05"; a detail of another form fails the test.
inline std::vector<int> Seconds(const QStringList& details) {
    static const QRegularExpression form(QStringLiteral("^(\\d+):([0-5]\\d)$"));
    std::vector<int> seconds;
    for (const QString& detail : details) {
        const QRegularExpressionMatch match = form.match(detail);
        EXPECT_TRUE(match.hasMatch()) << detail.toStdString();
        if (match.hasMatch())
            seconds.push_back(match.captured(1).toInt() * 60 + match.captured(2).toInt());
    }
    return seconds;
}

inline bool StrictlyRising(const std::vector<int>& values) {
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] <= values[i - 1])
            return false;
    return true;
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};
