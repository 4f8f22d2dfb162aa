// Build-time tool: renders the program's sign (an SVG) into the window icon (an ICO file with 16, 32 and
// 48 pixel images) and the about box's picture (a PNG file). Runs without a display: painting into
// images needs no windowing system.
//
//   render_skin SIGN.svg ICON.ico PICTURE.skn
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

QImage Render(QSvgRenderer& svg, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return image;
}

QByteArray Png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void Put16(QByteArray& out, quint16 value) {
    const quint16 le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), 2);
}

void Put32(QByteArray& out, quint32 value) {
    const quint32 le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), 4);
}

// An ICO container whose entries are PNG images: a 6-byte header, a 16-byte entry per image, the images.
QByteArray IcoOfPngs(const std::vector<QImage>& images) {
    std::vector<QByteArray> pngs;
    pngs.reserve(images.size());
    for (const QImage& image : images) {
        pngs.push_back(Png(image));
    }
    QByteArray out;
    Put16(out, 0);  // reserved
    Put16(out, 1);  // an icon
    Put16(out, static_cast<quint16>(images.size()));
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (size_t k = 0; k < images.size(); ++k) {
        const int size = images[k].width();
        out.append(static_cast<char>(size >= 256 ? 0 : size));  // width (0 is 256)
        out.append(static_cast<char>(size >= 256 ? 0 : size));  // height
        out.append('\0');                                       // no palette
        out.append('\0');                                       // reserved
        Put16(out, 1);                                          // colour planes
        Put16(out, 32);                                         // bits per pixel
        Put32(out, static_cast<quint32>(pngs[k].size()));
        Put32(out, offset);
        offset += static_cast<quint32>(pngs[k].size());
    }
    for (const QByteArray& png : pngs) {
        out.append(png);
    }
    return out;
}

bool WriteIcon(QSvgRenderer& svg, const QString& path) {
    std::vector<QImage> images;
    for (const int size : {16, 32, 48}) {
        images.push_back(Render(svg, size));
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    // Qt's own ICO writer when its plugin is there, else the container is written here.
    if (QImageWriter::supportedImageFormats().contains("ico")) {
        QImageWriter writer(&file, "ico");
        if (writer.write(images[1])) {
            return true;
        }
        file.resize(0);
        file.seek(0);
    }
    return file.write(IcoOfPngs(images)) > 0;
}

// The about box's picture: the sign on a light band.
bool WritePicture(QSvgRenderer& svg, const QString& path) {
    QImage image(320, 96, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient band(0, 0, 0, 96);
    band.setColorAt(0, QColor(0xf5, 0xf9, 0xfd));
    band.setColorAt(1, QColor(0xdc, 0xea, 0xf6));
    painter.fillRect(image.rect(), band);
    svg.render(&painter, QRectF(16, 12, 72, 72));
    painter.setPen(QPen(QColor(0x4a, 0x90, 0xc8), 2));
    painter.drawLine(104, 70, 304, 70);
    painter.end();
    return image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: render_skin SIGN.svg ICON.ico PICTURE.skn\n");
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "render_skin: %s is not a usable SVG file\n", argv[1]);
        return 1;
    }
    if (!WriteIcon(svg, QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "render_skin: cannot write %s\n", argv[2]);
        return 1;
    }
    if (!WritePicture(svg, QString::fromLocal8Bit(argv[3]))) {
        std::fprintf(stderr, "render_skin: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
