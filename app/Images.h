#pragma once

#include <QIcon>
#include <QObject>
#include <QVector>

// The tool bar's images, 16 x 16 each on a transparent background: 0 is a blue plus, 1 a red
// minus, both with a grey shadow one pixel below and to the right.
class TImageList : public QObject {
public:
    explicit TImageList(QObject* parent);
    int Count() const { return static_cast<int>(FImages.size()); }
    // A null icon for an index that has no image.
    QIcon Icon(int index) const;
    QImage Image(int index) const;

private:
    QVector<QImage> FImages;
};
