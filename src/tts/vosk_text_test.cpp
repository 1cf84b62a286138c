/*
 * Table tests for voskText and its number helpers. Each case pairs an input with its expected
 * text, covering spelled numbers, transliteration, punctuation turned into pauses, and characters
 * that are dropped. An empty expected string means nothing is left to speak.
 */
#include "tts/vosk_text.h"

#include <gtest/gtest.h>

namespace qelm::tts {
namespace {

TEST(VoskText, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2024", "две тысячи двадцать четыре"},
      {"1000", "одна тысяча"},
      {"1001", "одна тысяча один"},
      {"11000", "одиннадцать тысяч"},
      {"21000000", "двадцать один миллион"},
      {"0", "ноль"},
      {"007", "ноль ноль семь"},
      {"1234567890123", "один два три четыре пять шесть семь восемь девять ноль один два три"},
      {"123456789012",
       "сто двадцать три миллиарда четыреста пятьдесят шесть миллионов семьсот восемьдесят девять тысяч двенадцать"},
      {"Привет, Chat!", "привет, чат!"},
      {"check", "чек"},
      {"twitch", "твитч"},
      {"youtube", "ёутубе"},
      {"xbox", "ксбокс"},
      {"Стрим: 5 минут", "стрим, пять минут"},
      {"привет\nпока", "привет. пока"},
      {"-- !!! привет", "привет"},
      {"привет , мир", "привет, мир"},
      {"😀🎉", ""},
      {"café ñ", "каф"},
      {"日本語", ""},
      {"ё Ё", "ё ё"},
      {"a\tb\r\nc", "а б. к"},
      {"(тише)—громче", "тише,, громче"},
      {"в 2 часа", "в два часа"},
      {"ok_бот", "ок бот"},
  };
  for (const auto& c : cases) EXPECT_EQ(voskText(c.in), c.want) << c.in;
}

TEST(VoskText, Numbers) {
  EXPECT_EQ(numberWords("2"), "два");
  EXPECT_EQ(numberWords("2000"), "две тысячи");
  EXPECT_EQ(numberWords("5000"), "пять тысяч");
  EXPECT_EQ(numberWords("12000"), "двенадцать тысяч");
  EXPECT_EQ(numberWords("1000000000"), "один миллиард");
  // Twelve nines is the largest value the number path takes, with every scale in the "many" form.
  EXPECT_EQ(numberWords("999999999999"),
            "девятьсот девяносто девять миллиардов девятьсот девяносто девять миллионов девятьсот девяносто "
            "девять тысяч девятьсот девяносто девять");
  EXPECT_EQ(plural(1), 0);
  EXPECT_EQ(plural(3), 1);
  EXPECT_EQ(plural(11), 2);
  EXPECT_EQ(plural(111), 2);
  EXPECT_EQ(plural(21), 0);
  EXPECT_EQ(plural(104), 1);
  EXPECT_TRUE(triple(0, false).empty());
}

}  // namespace
}  // namespace qelm::tts
