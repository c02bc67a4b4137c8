// The restore of databases of many files, plain edition: a database it creates for "2005" starts
// with a data file of 3 MB unless model is larger.

constexpr int kSizeFor2005 = 3;

#include "tests/ops/RestoreEveryFile.h"
