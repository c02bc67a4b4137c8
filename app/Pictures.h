#pragma once

#include <QColor>
#include <QImage>

// The pictures of the big buttons and the icons, drawn in code so that every
// size comes out sharp and nothing binary lives in the repository.
enum class PictureSubject {
    ServerToComputer, // a server and a computer, an arrow from one to the other
    IntoDatabase,     // a database with an arrow going into it
    DatabaseGear,     // a database with a gear wheel
    DatabaseCross,    // a database with a red cross
    DoorArrow,        // an open door with an arrow
    CurvedArrow,      // a curved arrow
    UpArrow,          // an upward arrow
    FigureCross,      // a figure with a red cross
    ArchivingIcon,    // the program of the archiving edition: a database and a packed archive
    PlainIcon,        // the program of the plain edition: a database with a round arrow
};

// A square picture of `size` pixels. With a valid `background` the picture is
// laid on it and comes out as 24-bit colour; otherwise it is 32-bit with
// transparency.
QImage DrawPicture(PictureSubject subject, int size, const QColor& background = QColor());
