#include "emulator/Product.h"

namespace sqlemu {

namespace {

constexpr uint64_t kMegabyte = uint64_t{1} << 20;
constexpr int kTls10 = 0x0301;
constexpr int kTls12 = 0x0303;

Product make2000() {
    Product p;
    p.year = "2000";
    p.major = 8, p.minor = 0, p.build = 2039;
    p.productVersion = "8.00.2039";
    p.versionText =
        "Microsoft SQL Server  2000 - 8.00.2039 (Intel X86) \n\tMay  3 2005 23:18:38 \n\tCopyright (c) "
        "1988-2003 Microsoft Corporation\n\tStandard Edition on Windows NT 5.2 (Build 3790: Service "
        "Pack 2)\n";
    p.productLevel = "SP4";
    p.edition = "Standard Edition";
    p.dataFolder = "C:\\Program Files\\Microsoft SQL Server\\MSSQL\\data\\";
    p.modelDataBytes = 655360;
    p.defaultFileBytes = kMegabyte;
    p.cmptlevel = 80, p.lowestCmptlevel = 80;
    p.dbVersion = 539;
    p.tlsVersion = kTls10;
    p.highestTds = 0x71000001;
    return p;
}

Product make2005() {
    Product p;
    p.year = "2005";
    p.major = 9, p.minor = 0, p.build = 5000;
    p.productVersion = "9.00.5000.00";
    p.versionText =
        "Microsoft SQL Server 2005 - 9.00.5000.00 (Intel X86) \n\tDec 10 2010 10:56:29 \n\tCopyright "
        "(c) 1988-2005 Microsoft Corporation\n\tStandard Edition on Windows NT 5.2 (Build 3790: "
        "Service Pack 2)\n";
    p.productLevel = "SP4";
    p.edition = "Standard Edition";
    p.resourceVersion = "9.00.5000";
    p.clrVersion = "v2.0.50727";
    p.dataFolder = "C:\\Program Files\\Microsoft SQL Server\\MSSQL.1\\MSSQL\\DATA\\";
    // A real 2005's model data file has 1,245,184 bytes, which would refuse the "2000" choice's
    // 1 MB data file; the emulator keeps model at 1 MB so that both choices work against it.
    p.modelDataBytes = kMegabyte;
    p.defaultFileBytes = kMegabyte;
    p.cmptlevel = 90, p.lowestCmptlevel = 80;
    p.dbVersion = 611;
    p.tlsVersion = kTls10;
    p.highestTds = 0x72090002;
    return p;
}

Product make2012() {
    Product p;
    p.year = "2012";
    p.major = 11, p.minor = 0, p.build = 2100;
    p.productVersion = "11.0.2100.60";
    p.versionText =
        "Microsoft SQL Server 2012 - 11.0.2100.60 (X64) \n\tFeb 10 2012 19:39:15 \n\tCopyright (c) "
        "Microsoft Corporation\n\tStandard Edition (64-bit) on Windows NT 6.1 <X64> (Build 7601: "
        "Service Pack 1)\n";
    p.productLevel = "RTM";
    p.edition = "Standard Edition (64-bit)";
    p.resourceVersion = "11.00.2100";
    p.clrVersion = "v4.0.30319";
    p.dataFolder = "C:\\Program Files\\Microsoft SQL Server\\MSSQL11.MSSQLSERVER\\MSSQL\\DATA\\";
    p.modelDataBytes = 2162688; // "at least 3 MB"
    p.defaultFileBytes = kMegabyte;
    p.cmptlevel = 110, p.lowestCmptlevel = 90;
    p.dbVersion = 706;
    p.tlsVersion = kTls12;
    p.highestTds = 0x74000004;
    return p;
}

Product make2016() {
    Product p;
    p.year = "2016";
    p.major = 13, p.minor = 0, p.build = 1601;
    p.productVersion = "13.0.1601.5";
    p.versionText =
        "Microsoft SQL Server 2016 (RTM) - 13.0.1601.5 (X64) \n\tApr 29 2016 23:23:58 \n\tCopyright (c) "
        "Microsoft Corporation\n\tStandard Edition (64-bit) on Windows Server 2016 Standard 6.3 <X64> "
        "(Build 14393: )\n";
    p.productLevel = "RTM";
    p.edition = "Standard Edition (64-bit)";
    p.resourceVersion = "13.00.1601";
    p.clrVersion = "v4.0.30319";
    p.dataFolder = "C:\\Program Files\\Microsoft SQL Server\\MSSQL13.MSSQLSERVER\\MSSQL\\DATA\\";
    p.modelDataBytes = 8 * kMegabyte;
    p.defaultFileBytes = 8 * kMegabyte;
    p.cmptlevel = 130, p.lowestCmptlevel = 100;
    p.dbVersion = 852;
    p.tlsVersion = kTls12;
    p.highestTds = 0x74000004;
    return p;
}

Product make2022() {
    Product p = make2016();
    p.year = "2022";
    p.major = 16, p.minor = 0, p.build = 1000;
    p.productVersion = "16.0.1000.6";
    p.versionText =
        "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) \n\tOct  8 2022 05:58:25 \n\tCopyright (C) "
        "2022 Microsoft Corporation\n\tStandard Edition (64-bit) on Windows Server 2022 Standard "
        "10.0 <X64> (Build 20348: )\n";
    p.resourceVersion = "16.00.1000";
    p.dataFolder = "C:\\Program Files\\Microsoft SQL Server\\MSSQL16.MSSQLSERVER\\MSSQL\\DATA\\";
    p.cmptlevel = 160;
    p.dbVersion = 957;
    return p;
}

} // namespace

const Product& product(ServerVersion version) {
    static const Product products[] = {make2000(), make2005(), make2012(), make2016(), make2022()};
    return products[static_cast<int>(version)];
}

std::optional<ServerVersion> serverVersionNamed(const std::string& year) {
    for (ServerVersion v : {ServerVersion::V2000, ServerVersion::V2005, ServerVersion::V2012,
                            ServerVersion::V2016, ServerVersion::V2022})
        if (product(v).year == year)
            return v;
    return std::nullopt;
}

} // namespace sqlemu
