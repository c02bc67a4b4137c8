#pragma once

// Everything in which the archiving edition (Velkora) and the plain edition
// (Velkora-lite) differ, one named value per difference, fixed at compile time.

#include "app/Pictures.h"

#include <QColor>
#include <QPoint>
#include <array>

#ifndef VELKORA_ARCHIVING
#error "VELKORA_ARCHIVING must be defined (1 for the archiving edition, 0 for the plain one)"
#endif

enum class WindowPlacement {
    ScreenCenter,  // centred on the screen that shows the window
    DesktopCenter, // centred on the whole desktop, all screens together
};

namespace edition {

inline constexpr bool kArchiving = VELKORA_ARCHIVING != 0;

#if VELKORA_ARCHIVING
inline constexpr const char* kFormCaption = "Velkora  -  NG 1.0";
// The packaged program's folder for backup.ini in the user's configuration folder.
inline constexpr const char* kSettingsFolderName = "velkora";
inline constexpr WindowPlacement kPlacement = WindowPlacement::ScreenCenter;
// Window icon and program icon: one 32 x 32 picture, 24-bit colour.
inline constexpr std::array kWindowIconSizes{32};
inline constexpr bool kWindowIconTransparent = false;
inline constexpr std::array kProgramIconSizes{32};
inline constexpr bool kProgramIconTransparent = false;
inline constexpr PictureSubject kIconSubject = PictureSubject::ArchivingIcon;
inline constexpr int kBigButtonHeight = 34;
inline constexpr QPoint kRestorePosition{89, 124};
inline constexpr QPoint kBackUpPosition{88, 125};
inline constexpr QPoint kClosePosition{410, 125};
inline constexpr int kPictureSize = 32;
inline constexpr PictureSubject kRestorePicture = PictureSubject::ServerToComputer;
inline constexpr PictureSubject kBackUpPicture = PictureSubject::IntoDatabase;
inline constexpr PictureSubject kShrinkPicture = PictureSubject::DatabaseGear;
inline constexpr PictureSubject kDeletePicture = PictureSubject::DatabaseCross;
inline constexpr PictureSubject kClosePicture = PictureSubject::DoorArrow;
inline constexpr bool kPanelShown = false;
// Size in MB of the data file of a database that the restore creates on a 2005 server.
inline constexpr int kCreatedDataFileSize2005 = 5;
#else
inline constexpr const char* kFormCaption = "Velkora  -  V 1.1";
inline constexpr const char* kSettingsFolderName = "velkora-lite";
inline constexpr WindowPlacement kPlacement = WindowPlacement::DesktopCenter;
inline constexpr std::array kWindowIconSizes{16, 32, 48};
inline constexpr bool kWindowIconTransparent = true;
inline constexpr std::array kProgramIconSizes{16, 24, 32, 48, 64, 72, 96, 128};
inline constexpr bool kProgramIconTransparent = true;
inline constexpr PictureSubject kIconSubject = PictureSubject::PlainIcon;
inline constexpr int kBigButtonHeight = 21;
inline constexpr QPoint kRestorePosition{88, 125};
inline constexpr QPoint kBackUpPosition{88, 120};
inline constexpr QPoint kClosePosition{410, 126};
inline constexpr int kPictureSize = 16;
inline constexpr PictureSubject kRestorePicture = PictureSubject::CurvedArrow;
inline constexpr PictureSubject kBackUpPicture = PictureSubject::UpArrow;
inline constexpr PictureSubject kShrinkPicture = PictureSubject::FigureCross;
inline constexpr PictureSubject kDeletePicture = PictureSubject::FigureCross;
inline constexpr PictureSubject kClosePicture = PictureSubject::FigureCross;
inline constexpr bool kPanelShown = true;
inline constexpr int kCreatedDataFileSize2005 = 3;
#endif

// Window colour: the system's button face, or sky blue (166, 202, 240).
QColor FormColor();

// What lies under an icon that has no transparency.
inline QColor IconBackground() {
    return QColor(255, 255, 255);
}

} // namespace edition
