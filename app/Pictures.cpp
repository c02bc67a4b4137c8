#include "app/Pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {

// Everything is drawn on a 32 x 32 grid and scaled to the size asked for.
void drawDatabase(QPainter& p, QRectF r, const QColor& body) {
    const qreal lid = r.height() * 0.28;
    QPainterPath path;
    path.moveTo(r.left(), r.top() + lid / 2);
    path.lineTo(r.left(), r.bottom() - lid / 2);
    path.arcTo(QRectF(r.left(), r.bottom() - lid, r.width(), lid), 180, 180);
    path.lineTo(r.right(), r.top() + lid / 2);
    path.arcTo(QRectF(r.left(), r.top(), r.width(), lid), 0, -180);
    p.setPen(QPen(body.darker(170), 1.2));
    QLinearGradient shade(r.topLeft(), r.topRight());
    shade.setColorAt(0, body.darker(115));
    shade.setColorAt(0.4, body.lighter(130));
    shade.setColorAt(1, body.darker(140));
    p.setBrush(shade);
    p.drawPath(path);
    p.setBrush(body.lighter(150));
    p.drawEllipse(QRectF(r.left(), r.top(), r.width(), lid));
    p.setBrush(Qt::NoBrush);
    for (int band = 1; band <= 2; ++band) {
        const qreal y = r.top() + lid / 2 + (r.height() - lid) * band / 3.0;
        p.drawArc(QRectF(r.left(), y - lid / 2, r.width(), lid), 180 * 16, 180 * 16);
    }
}

void drawArrow(QPainter& p, QPointF from, QPointF to, const QColor& color, qreal width) {
    const QLineF line(from, to);
    const qreal angle = qDegreesToRadians(line.angle());
    const qreal head = width * 2.6;
    const QPointF back = to - QPointF(qCos(angle), -qSin(angle)) * head;
    const QPointF side = QPointF(qSin(angle), qCos(angle)) * head * 0.75;
    p.setPen(QPen(color.darker(150), 0.8));
    p.setBrush(color);
    QPainterPath shaft;
    const QPointF half = QPointF(qSin(angle), qCos(angle)) * width / 2;
    shaft.moveTo(from + half);
    shaft.lineTo(back + half);
    shaft.lineTo(back + side);
    shaft.lineTo(to);
    shaft.lineTo(back - side);
    shaft.lineTo(back - half);
    shaft.lineTo(from - half);
    shaft.closeSubpath();
    p.drawPath(shaft);
}

void drawCross(QPainter& p, QPointF centre, qreal half) {
    p.setPen(QPen(QColor(120, 0, 0), half * 0.75, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre + QPointF(-half, -half), centre + QPointF(half, half));
    p.drawLine(centre + QPointF(-half, half), centre + QPointF(half, -half));
    p.setPen(QPen(QColor(230, 20, 20), half * 0.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre + QPointF(-half, -half), centre + QPointF(half, half));
    p.drawLine(centre + QPointF(-half, half), centre + QPointF(half, -half));
}

void drawGear(QPainter& p, QPointF centre, qreal radius) {
    QPainterPath gear;
    const int teeth = 8;
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal a = M_PI * i / teeth;
        const qreal r = (i % 2 == 0) ? radius : radius * 0.72;
        const qreal a0 = a - M_PI / (teeth * 2) * 0.9;
        const qreal a1 = a + M_PI / (teeth * 2) * 0.9;
        const QPointF p0 = centre + QPointF(qCos(a0), qSin(a0)) * r;
        const QPointF p1 = centre + QPointF(qCos(a1), qSin(a1)) * r;
        if (i == 0)
            gear.moveTo(p0);
        else
            gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    gear.addEllipse(centre, radius * 0.3, radius * 0.3);
    gear.setFillRule(Qt::OddEvenFill);
    p.setPen(QPen(QColor(60, 60, 60), 0.8));
    p.setBrush(QColor(150, 150, 160));
    p.drawPath(gear);
}

void drawServer(QPainter& p, QRectF r) {
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(QColor(170, 170, 180));
    p.drawRect(r);
    p.setPen(QPen(QColor(70, 70, 80), 1));
    for (int i = 1; i <= 3; ++i) {
        const qreal y = r.top() + r.height() * i / 5.0;
        p.drawLine(QPointF(r.left() + 2, y), QPointF(r.right() - 2, y));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 200, 40));
    p.drawEllipse(QPointF(r.right() - 3, r.bottom() - 3), 1.3, 1.3);
}

void drawComputer(QPainter& p, QRectF screen) {
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(QColor(200, 200, 205));
    p.drawRect(screen);
    p.setBrush(QColor(40, 90, 190));
    p.drawRect(screen.adjusted(2, 2, -2, -2));
    p.setBrush(QColor(170, 170, 175));
    const QPointF foot(screen.center().x(), screen.bottom());
    p.drawRect(QRectF(foot.x() - 1.5, foot.y(), 3, 2.5));
    p.drawRect(QRectF(foot.x() - 6, foot.y() + 2.5, 12, 2));
}

void drawDoor(QPainter& p) {
    p.setPen(QPen(QColor(60, 40, 20), 1.2));
    p.setBrush(QColor(60, 60, 60));
    p.drawRect(QRectF(5, 3, 16, 26));
    QPolygonF leaf;
    leaf << QPointF(5, 3) << QPointF(14, 6) << QPointF(14, 31) << QPointF(5, 29);
    p.setBrush(QColor(190, 130, 60));
    p.drawPolygon(leaf);
    p.setBrush(QColor(240, 210, 60));
    p.drawEllipse(QPointF(12, 17), 1.2, 1.2);
    drawArrow(p, QPointF(15, 16), QPointF(31, 16), QColor(30, 170, 40), 4);
}

void drawFigure(QPainter& p) {
    p.setPen(QPen(QColor(30, 50, 110), 1));
    p.setBrush(QColor(70, 110, 200));
    p.drawEllipse(QPointF(13, 8), 5, 5);
    QPainterPath body;
    body.moveTo(3, 30);
    body.cubicTo(3, 16, 23, 16, 23, 30);
    body.closeSubpath();
    p.drawPath(body);
    drawCross(p, QPointF(23, 22), 6);
}

void drawCurvedArrow(QPainter& p) {
    QPainterPath arc;
    arc.arcMoveTo(QRectF(5, 6, 22, 22), 200);
    arc.arcTo(QRectF(5, 6, 22, 22), 200, -230);
    p.setPen(QPen(QColor(20, 120, 30), 4.5, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);
    const QPointF end = arc.currentPosition();
    QPolygonF head;
    head << end + QPointF(-5, -4) << end + QPointF(5, -4) << end + QPointF(0, 5);
    p.setPen(QPen(QColor(10, 80, 20), 0.8));
    p.setBrush(QColor(30, 160, 40));
    p.drawPolygon(head);
}

void drawSubject(QPainter& p, PictureSubject subject) {
    const QColor dbBlue(70, 120, 210);
    switch (subject) {
    case PictureSubject::ServerToComputer:
        drawServer(p, QRectF(1.5, 3.5, 10, 24));
        drawComputer(p, QRectF(18.5, 8.5, 12, 11));
        drawArrow(p, QPointF(11, 13), QPointF(22, 26), QColor(240, 170, 20), 3);
        break;
    case PictureSubject::IntoDatabase:
        drawDatabase(p, QRectF(4, 11, 24, 19), dbBlue);
        drawArrow(p, QPointF(16, 0.5), QPointF(16, 18), QColor(30, 170, 40), 5);
        break;
    case PictureSubject::DatabaseGear:
        drawDatabase(p, QRectF(2, 3, 20, 24), dbBlue);
        drawGear(p, QPointF(22, 21), 9.5);
        break;
    case PictureSubject::DatabaseCross:
        drawDatabase(p, QRectF(2, 3, 20, 24), dbBlue);
        drawCross(p, QPointF(23, 22), 6.5);
        break;
    case PictureSubject::DoorArrow:
        drawDoor(p);
        break;
    case PictureSubject::CurvedArrow:
        drawCurvedArrow(p);
        break;
    case PictureSubject::UpArrow:
        drawArrow(p, QPointF(16, 30), QPointF(16, 2), QColor(30, 120, 220), 9);
        break;
    case PictureSubject::FigureCross:
        drawFigure(p);
        break;
    case PictureSubject::ArchivingIcon:
        drawDatabase(p, QRectF(1, 2, 20, 26), dbBlue);
        p.setPen(QPen(QColor(90, 60, 10), 1));
        p.setBrush(QColor(240, 200, 80));
        p.drawRect(QRectF(15.5, 14.5, 15, 16));
        p.setPen(QPen(QColor(90, 60, 10), 1.5));
        for (qreal y = 16; y < 30; y += 3)
            p.drawLine(QPointF(23, y), QPointF(23, y + 1.5));
        break;
    case PictureSubject::PlainIcon:
        drawDatabase(p, QRectF(4, 3, 24, 26), dbBlue);
        p.save();
        p.translate(6, 9);
        p.scale(0.62, 0.62);
        drawCurvedArrow(p);
        p.restore();
        break;
    }
}

} // namespace

QImage DrawPicture(PictureSubject subject, int size, const QColor& background) {
    QImage art(size, size, QImage::Format_ARGB32_Premultiplied);
    art.fill(Qt::transparent);
    {
        QPainter p(&art);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 32.0, size / 32.0);
        drawSubject(p, subject);
    }
    if (!background.isValid())
        return art.convertToFormat(QImage::Format_ARGB32);
    QImage flat(size, size, QImage::Format_RGB888);
    flat.fill(background);
    QPainter p(&flat);
    p.drawImage(0, 0, art);
    p.end();
    return flat;
}
