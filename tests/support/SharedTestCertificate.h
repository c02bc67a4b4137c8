#pragma once

// The emulators of a test run share one certificate and key. Every test is a process of its own, and
// the self-signed certificate a 2005 or 2012 emulator makes once per process would cost each test a
// noticeable part of a second for its RSA key. Made once into the test artefacts folder (readable by
// its owner only), it stands in for the one such a server makes itself; a 2000 emulator keeps going
// without one, as a 2000 without a certificate does. Tests of the self-signed certificate itself
// configure their emulator without this.

#include "emulator/Emulator.h"
#include "emulator/wire/Tls.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// The shared PEM file (key and certificate), or an empty path when it cannot be had (no artefacts
// folder, or one of another user's): the emulators then make their own.
inline std::filesystem::path SharedTestCertificateFile() {
    static const std::filesystem::path file = []() -> std::filesystem::path {
        const char* artefacts = std::getenv("VELKORA_TEST_ARTEFACTS");
        if (artefacts == nullptr || *artefacts == '\0')
            return {};
        const std::filesystem::path folder = std::filesystem::path(artefacts) / "tls";
        const std::filesystem::path pem = folder / "emulator-certificate.pem";
        try {
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            if (!std::filesystem::exists(pem)) {
                // Tests running side by side may each make one. The first link wins and the file never
                // changes after it: a rename over it could come between the reads of its certificate
                // and its key in another test.
                const std::filesystem::path part = pem.string() + "." + std::to_string(::getpid());
                std::filesystem::remove(part);
                sqlemu::tls::Credentials::selfSigned()->save(part);
                std::error_code taken;
                std::filesystem::create_hard_link(part, pem, taken);
                std::filesystem::remove(part);
            }
            sqlemu::tls::Credentials::load(pem, pem);
            return pem;
        } catch (const std::exception&) {
            return {};
        }
    }();
    return file;
}

// Gives a 2005 or 2012 emulator without a certificate of its own the shared one.
inline void UseSharedTestCertificate(sqlemu::EmulatorConfig& config) {
    if (config.version == sqlemu::ServerVersion::V2000 || !config.certificateFile.empty())
        return;
    const std::filesystem::path pem = SharedTestCertificateFile();
    config.certificateFile = pem;
    config.keyFile = pem;
}

// A certificate file for an emulator told to use one of its own (a 2000 with a certificate): the
// shared one, or, where there is none, one written into folder.
inline std::filesystem::path TestCertificateFileIn(const std::filesystem::path& folder) {
    const std::filesystem::path shared = SharedTestCertificateFile();
    if (!shared.empty())
        return shared;
    const std::filesystem::path own = folder / "server.pem";
    if (!std::filesystem::exists(own))
        sqlemu::tls::Credentials::selfSigned()->save(own);
    return own;
}
