#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace testsupport {

// One suite's plain-text QtTest report, as printed to standard output.
struct QtTestReport
{
    QString suite;
    QStringList passed;  // function names in report order, initTestCase and cleanupTestCase included
    QStringList failed;
    QStringList skipped;
    QString totals;      // the "Totals: ..." line
    bool finished = false;
};

// Every report in `output`, in the order the suites ran; other lines are ignored.
QList<QtTestReport> parseQtTestReports(const QByteArray& output);

// The built-in audio suites and their test functions in declaration order.
QStringList audioSelfTestFunctions(const QString& suite);

// Empty when `report` shows every function of its suite passed, else what is wrong.
QString everyFunctionPassed(const QtTestReport& report);

} // namespace testsupport
