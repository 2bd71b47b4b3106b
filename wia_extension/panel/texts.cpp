/*
 * Holds the calibration page's texts for each language slot in a table built at compile time, and
 * maps a Qt locale to its slot. slotForLocale picks the slot from the locale's language, and for
 * Chinese from its script or territory. calibrationTexts then turns that slot into a set of
 * strings, falling back to English for any slot without a translation, so the two are meant to be
 * called in that order.
 */
#include "panel/texts.h"

#include <QLocale>
#include <array>

namespace orvel::wiapanel {
namespace {

// English set, stored in slot 0. calibrationTexts returns it for any slot whose caption is empty
// or whose index is past the table, so its own fields should stay filled.
constexpr CalibrationTexts kEnglish = {
    "Scanner Calibration",
    "Scanner calibration successfully completed.\n\n",
    "The calibration process failed.\n\nCheck if the Calibration Paper is inserted properly and "
    "the "
    "scanner is ready.",
    "To calibrate now, place the calibration sheet on the scanner, and then click 'Calibrate'. "
    "Calibration may take up to 1 minute.\n\nTo skip calibration, click 'Cancel'.",
    "Calibrate",
};

// An immediately invoked lambda builds the table so it can stay constexpr. Value-initialisation
// leaves every slot not assigned below with empty string views, which is how calibrationTexts
// recognises an untranslated slot. The indices assigned here must match the numbers slotForLocale
// returns.
constexpr std::array<CalibrationTexts, kTextSlots> kSlots = [] {
  std::array<CalibrationTexts, kTextSlots> table{};
  table[0] = kEnglish;
  table[4] = {
      "Étalonnage du scanner",
      "L'étalonnage du scanner s'est terminé avec succès.\n\n",
      "Le processus d'étalonnage a échoué.\n\nVérifiez que la feuille d'étalonnage est insérée "
      "correctement et que le scanner est prêt.",
      "Pour étalonner maintenant, placez la feuille d'étalonnage dans le scanner, puis cliquez sur "
      "« Étalonner ». L'étalonnage peut prendre jusqu'à 1 minute.\n\nPour ignorer l'étalonnage, "
      "cliquez sur « Annuler ».",
      "Étalonner",
  };
  table[5] = {
      "Scannerkalibrierung",
      "Die Scannerkalibrierung wurde erfolgreich abgeschlossen.\n\n",
      "Die Kalibrierung ist fehlgeschlagen.\n\nPrüfen Sie, ob das Kalibrierblatt richtig eingelegt "
      "und der Scanner bereit ist.",
      "Um jetzt zu kalibrieren, legen Sie das Kalibrierblatt in den Scanner und klicken Sie dann "
      "auf "
      "„Kalibrieren“. Die Kalibrierung kann bis zu 1 Minute dauern.\n\nUm die Kalibrierung zu "
      "überspringen, klicken Sie auf „Abbrechen“.",
      "Kalibrieren",
  };
  table[6] = {
      "Calibrazione dello scanner",
      "Calibrazione dello scanner completata correttamente.\n\n",
      "Il processo di calibrazione non è riuscito.\n\nVerificare che il foglio di calibrazione sia "
      "inserito correttamente e che lo scanner sia pronto.",
      "Per eseguire ora la calibrazione, inserire il foglio di calibrazione nello scanner, quindi "
      "fare clic su 'Calibra'. La calibrazione può richiedere fino a 1 minuto.\n\nPer saltare la "
      "calibrazione, fare clic su 'Annulla'.",
      "Calibra",
  };
  table[9] = {
      "Calibración del escáner",
      "La calibración del escáner se completó correctamente.\n\n",
      "El proceso de calibración ha fallado.\n\nCompruebe que la hoja de calibración esté bien "
      "insertada y que el escáner esté preparado.",
      "Para calibrar ahora, coloque la hoja de calibración en el escáner y haga clic en "
      "'Calibrar'. "
      "La calibración puede tardar hasta 1 minuto.\n\nPara omitir la calibración, haga clic en "
      "'Cancelar'.",
      "Calibrar",
  };
  table[10] = {
      "Kalibrering av skanner",
      "Kalibreringen av skannern har slutförts.\n\n",
      "Kalibreringen misslyckades.\n\nKontrollera att kalibreringsarket är rätt isatt och att "
      "skannern är klar.",
      "Om du vill kalibrera nu lägger du kalibreringsarket i skannern och klickar sedan på "
      "'Kalibrera'. Kalibreringen kan ta upp till 1 minut.\n\nOm du vill hoppa över kalibreringen "
      "klickar du på 'Avbryt'.",
      "Kalibrera",
  };
  table[11] = {
      "掃描器校正",
      "掃描器校正已成功完成。\n\n",
      "校正程序失敗。\n\n請檢查校正紙是否已正確放入，以及掃描器是否已就緒。",
      "若要立即校正，請將校正紙放入掃描器，然後按一下「校正」。校正最多可能需要 1 分鐘。\n\n"
      "若要略過校正，請按一下「取消」。",
      "校正",
  };
  table[12] = {
      "扫描仪校准",
      "扫描仪校准已成功完成。\n\n",
      "校准过程失败。\n\n请检查校准纸是否已正确放入，以及扫描仪是否已就绪。",
      "要立即校准，请将校准纸放入扫描仪，然后单击“校准”。校准最多可能需要 1 分钟。\n\n"
      "要跳过校准，请单击“取消”。",
      "校准",
  };
  table[13] = {
      "スキャナーのキャリブレーション",
      "スキャナーのキャリブレーションが正常に完了しました。\n\n",
      "キャリブレーションに失敗しました。\n\nキャリブレーション用紙が正しくセットされ、"
      "スキャナーの準備ができているか確認してください。",
      "今すぐキャリブレーションするには、キャリブレーション用紙をスキャナーにセットし、"
      "[キャリブレーション] をクリックします。キャリブレーションには最大 1 "
      "分かかることがあります。\n\n"
      "キャリブレーションをスキップするには、[キャンセル] をクリックします。",
      "キャリブレーション",
  };
  return table;
}();

}  // namespace

// Any slot at or past kTextSlots, or any slot whose caption is empty, yields the English set: 7
// and 20 both return slot 0. The returned reference points into static storage and stays valid for
// the program's life.
const CalibrationTexts& calibrationTexts(std::size_t slot) {
  if (slot >= kSlots.size() || kSlots[slot].caption.empty()) return kSlots[0];
  return kSlots[slot];
}

std::size_t slotForLocale(const QLocale& locale) {
  switch (locale.language()) {
    case QLocale::French:
      return 4;
    case QLocale::German:
      return 5;
    case QLocale::Italian:
      return 6;
    case QLocale::Spanish:
      return 9;
    case QLocale::Swedish:
      return 10;
    // The traditional script decides first, then the territory: zh_TW, zh_HK and zh_MO give 11,
    // while zh_CN or zh_SG without the traditional script give 12.
    case QLocale::Chinese: {
      const bool traditional = locale.script() == QLocale::TraditionalChineseScript ||
                               locale.territory() == QLocale::Taiwan ||
                               locale.territory() == QLocale::HongKong ||
                               locale.territory() == QLocale::Macao;
      return traditional ? 11 : 12;
    }
    case QLocale::Japanese:
      return 13;
    // Every other language, English included, maps to slot 0.
    default:
      return 0;
  }
}

}  // namespace orvel::wiapanel
