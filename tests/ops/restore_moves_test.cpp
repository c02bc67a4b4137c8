// Where each file of a backup's list goes: the pair that always moved, and every file of a longer
// list into the data folder under a name of its kind and place.
#include "ops/RestoreMoves.h"

#include "tests/support/QtPrinters.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

struct MoveCase {
    const char* name;
    // Rows as "TYPE:LOGICAL:FILEID", FILEID empty where the list has no FileId column.
    std::vector<const char*> rows;
    // The MOVEs as "LOGICAL>TARGET", the target after "D:\Data\Nou".
    std::vector<const char*> moves;
};

class RestoreMovesTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(RestoreMovesTest, EveryRowGetsItsPlace) {
    std::vector<ops::BackupFileRow> rows;
    for (const char* text : GetParam().rows) {
        const QStringList parts = QString::fromUtf8(text).split(u':');
        ops::BackupFileRow row{parts[1], parts[0], std::nullopt};
        if (!parts[2].isEmpty())
            row.fileId = parts[2].toLongLong();
        rows.push_back(row);
    }
    QStringList got;
    for (const ops::FileMove& m :
         ops::RestoreMoves(rows, QStringLiteral("D:\\Data\\"), QStringLiteral("Nou")))
        got << m.logicalName + u'>' + m.target.mid(QStringLiteral("D:\\Data\\Nou").size());
    QStringList expected;
    for (const char* m : GetParam().moves)
        expected << QString::fromUtf8(m);
    EXPECT_EQ(got, expected);
}

const MoveCase kCases[] = {
    // The pair of every demo backup: as it always was, whichever row comes first.
    {"OneDataOneLog", {"D:a:1", "L:b:2"}, {"a>_DATA.MDF", "b>_LOG.LDF"}},
    {"LogListedFirst", {"L:b:2", "D:a:1"}, {"a>_DATA.MDF", "b>_LOG.LDF"}},
    // The primary file by its FileId, the first log by the lowest; the rest in the list's order.
    {"PrimaryListedLater",
     {"D:d2:3", "L:l2:5", "D:p:1", "L:l1:2", "D:d3:4"},
     {"p>_DATA.MDF", "l1>_LOG.LDF", "d2>_DATA2.NDF", "l2>_LOG2.LDF", "d3>_DATA3.NDF"}},
    // 2000's list: the first row of each type.
    {"WithoutFileIds",
     {"D:p:", "D:d2:", "L:l1:", "L:l2:"},
     {"p>_DATA.MDF", "l1>_LOG.LDF", "d2>_DATA2.NDF", "l2>_LOG2.LDF"}},
    // Folders: containers and catalogues counted from 1, each kind on its own.
    {"Folders",
     {"D:p:1", "L:l:2", "S:fs:65537", "S:mo:65538", "F:ft:65539"},
     {"p>_DATA.MDF", "l>_LOG.LDF", "fs>_FS1", "mo>_FS2", "ft>_FT1"}},
    // A kind the list lacks keeps its empty name, for the server to refuse.
    {"NoLog", {"D:p:1"}, {"p>_DATA.MDF", ">_LOG.LDF"}},
    {"TwoDataNoLog", {"D:p:1", "D:d:3"}, {"p>_DATA.MDF", ">_LOG.LDF", "d>_DATA2.NDF"}},
    {"Empty", {}, {">_DATA.MDF", ">_LOG.LDF"}},
};

INSTANTIATE_TEST_SUITE_P(Lists, RestoreMovesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
