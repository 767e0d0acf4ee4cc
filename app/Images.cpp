#include "Images.h"

#include <QPainter>
#include <QPixmap>

namespace {

constexpr int Size = 16;

// Bars are given as rectangles of the 16 x 16 grid; the shadow is the same shape moved by one
// pixel right and down, painted first.
QImage Glyph(const QColor& colour, const QVector<QRect>& bars) {
    QImage image(Size, Size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    for (const QRect& bar : bars) {
        painter.fillRect(bar.translated(1, 1), QColor(128, 128, 128));
    }
    for (const QRect& bar : bars) {
        painter.fillRect(bar, colour);
    }
    return image;
}

} // namespace

TImageList::TImageList(QObject* parent) : QObject(parent) {
    setObjectName("ImageList1");
    const QRect crossbar(2, 7, 12, 2);
    const QRect upright(7, 2, 2, 12);
    FImages.push_back(Glyph(QColor(0, 0, 255), {crossbar, upright}));
    FImages.push_back(Glyph(QColor(255, 0, 0), {crossbar}));
}

QImage TImageList::Image(int index) const {
    return index >= 0 && index < Count() ? FImages[index] : QImage();
}

QIcon TImageList::Icon(int index) const {
    const QImage image = Image(index);
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}
