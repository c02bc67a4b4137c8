// The restore of databases of many files, archiving edition: a database it creates for "2005"
// starts with a data file of 5 MB unless model is larger.

constexpr int kSizeFor2005 = 5;

#include "tests/ops/RestoreEveryFile.h"
