// Every decode spends under one budget made from its file's size: the crafted
// files of fuzz/make_crafted.py (headers claiming more than their bytes hold,
// data shared or repeated, scans repeated, tall tiles, interlaced frames, icon
// entries) are each refused for the reason given, or read, and in both cases
// within the memory their size allows; 取消 set before a decode stops it at
// its first charge. (What the decodes really take from the heap is checked
// against the same budget by the fuzz replay; their time by bench_crafted.)
#include "picture/decode_control.h"
#include "picture/picture.h"

#include <QFile>
#include <QTest>

namespace {
QByteArray Crafted(const char* name)
{
    QFile f(QStringLiteral(VANTREL_FUZZ_CORPUS "/decode/crafted_") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

class TestBudget : public QObject {
    Q_OBJECT
private slots:
    void craftedFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("outcome");  // the refusal's words, or "read"
        auto row = [](const char* file, const char* outcome) { QTest::newRow(file) << file << outcome; };
        row("jpeg_progressive_claims_16384.jpg", "too large for its data");
        row("jpeg_scan_repeated_1500.jpg", "too much work for its data");
        row("png_interlaced_claims_16384.png", "too large for its data");
        row("png_interlaced_idat_past_end.png", "too large for its data");
        row("png_claims_65535.png", "too large for its data");
        row("png_flat_8192_honest.png", "read");
        row("gif_interlaced_claims_16383.gif", "too large for its data");
        row("bmp_rle8_ends_at_once.bmp", "read");
        row("tiff_tall_tiles_deflate.tif", "read");
        row("tiff_tall_tiles_lzma.tif", "read");
        row("tiff_tall_tiles_zstd.tif", "read");
        row("ico_8000_entries_one_png.ico", "read");
        row("ico_2000_entries_shared.ico", "read");
        row("ico_1024_entries_one_dib.ico", "read");
        row("ico_entries_overlap.ico", "read");
    }

    void craftedFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, outcome);
        const QByteArray bytes = Crafted(file.toLatin1().constData());
        QVERIFY2(!bytes.isEmpty(), "fixture missing: run fuzz/make_crafted.py");
        DecodeControl control;
        DecodeOptions options;
        options.control = &control;
        const Picture picture = DecodePicture(bytes, options);
        if (outcome == QLatin1String("read")) {
            QVERIFY2(!picture.isNull(), qPrintable(picture.error));
            QCOMPARE(control.done.load(), DecodeControl::kWhole);
        } else {
            QVERIFY(picture.isNull());
            QVERIFY2(picture.error.contains(outcome), qPrintable(picture.error));
        }
        // However the file ends, what was held stayed within what its size
        // allows: at most 16 MiB for every file here but the 1.1 MB icon.
        DecodeControl fresh;
        fresh.setBudget(bytes.size(), 0);
        QVERIFY(control.memoryPeak() <= fresh.memoryLeft());
        QVERIFY(control.memoryPeak() <= std::max<qint64>(DecodeControl::kMemoryFloor, bytes.size() * 64));
    }

    // 取消 set before the decode starts: every reader stops at its first
    // charge, having done next to nothing.
    void cancelledBeforeStart_data()
    {
        QTest::addColumn<QString>("file");
        for (const char* f : {"png_flat_8192_honest.png", "ico_1024_entries_one_dib.ico", "ico_2000_entries_shared.ico"})
            QTest::newRow(f) << f;
    }
    void cancelledBeforeStart()
    {
        QFETCH(QString, file);
        DecodeControl control;
        control.cancel = true;
        DecodeOptions options;
        options.control = &control;
        const Picture picture = DecodePicture(Crafted(file.toLatin1().constData()), options);
        QCOMPARE(picture.error, QStringLiteral("cancelled"));
        QVERIFY(control.workSpent() == 0);
    }

    // The budget's own rule: floor, bytes times the format's expansion, ceiling.
    void budgetFromSize_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("perByte");
        QTest::addColumn<qint64>("work");
        QTest::addColumn<qint64>("memory");
        const qint64 workFloor = DecodeControl::kWorkFloor, memFloor = DecodeControl::kMemoryFloor;
        QTest::newRow("tiny file: the floors") << qint64(500) << qint64(1000) << workFloor << memFloor;
        QTest::newRow("256 KiB: still the memory floor")
            << qint64(256 << 10) << qint64(1000) << qint64(256 << 10) * 1000 << memFloor;
        QTest::newRow("5 MB photo") << qint64(5000000) << qint64(4096) << qint64(5000000) * 4096 << qint64(5000000) * 64;
        QTest::newRow("2 GiB: the ceilings") << (qint64(2) << 30) << qint64(30000) << qint64(DecodeControl::kWorkCeiling)
                                             << qint64(DecodeControl::kMemoryCeiling);
    }
    void budgetFromSize()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, perByte);
        QFETCH(qint64, work);
        QFETCH(qint64, memory);
        DecodeControl control;
        control.setBudget(bytes, perByte);
        QCOMPARE(control.workLeft(), work);
        QCOMPARE(control.memoryLeft(), memory);
        QVERIFY(control.spend(work));
        QVERIFY(!control.spend(1));
        QCOMPARE(control.why(), DecodeControl::Stop::Work);
        QVERIFY(!control.take(1));  // a stopped decode takes nothing more
    }
};

QTEST_GUILESS_MAIN(TestBudget)
#include "test_budget.moc"
