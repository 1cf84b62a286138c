#!/usr/bin/env bash
# Draws the default card pictures under defaults/gacha-media with ImageMagick.
# The PNGs are committed; run this again only to change the art.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/defaults/gacha-media"

# frame colour per rarity, matching the default rarity colours
declare -A tint=([common]="#b8c0cc" [rare]="#5b9dff" [epic]="#c084fc" [legendary]="#ffd24a")

card() {  # id rarity background-top background-bottom draw-commands...
  local id=$1 rarity=$2 top=$3 bottom=$4
  shift 4
  mkdir -p "$out/$id"
  convert -size 540x756 "gradient:$top-$bottom" \
    -fill none -stroke "${tint[$rarity]}" -strokewidth 18 -draw "roundrectangle 20,20 519,735 36,36" \
    -stroke "${tint[$rarity]}" -strokewidth 4 -draw "roundrectangle 48,48 491,707 22,22" \
    -strokewidth 10 "$@" \
    -strip -depth 8 -type TrueColor -define png:color-type=2 "PNG24:$out/$id/face.png"
}

card stream_tea common "#3b2f2a" "#1b1512" \
  -fill "#e9e2d0" -stroke "#f6f1e4" -draw "roundrectangle 170,330 350,560 18,18" \
  -fill none -draw "ellipse 360,440 50,60 -90,90" \
  -stroke "#cfc7b6" -strokewidth 8 -draw "bezier 210,300 190,260 230,230 210,190" -draw "bezier 270,300 250,260 290,230 270,190" -draw "bezier 330,300 310,260 350,230 330,190"
card stream_lag common "#26303a" "#10151a" \
  -fill none -stroke "#9fb4c8" -draw "arc 120,300 420,600 200,340" -draw "arc 170,350 370,550 200,340" \
  -stroke "#5d6d7c" -draw "arc 70,250 470,650 200,260" -fill "#9fb4c8" -draw "circle 270,480 270,500" \
  -stroke "#ff6b6b" -strokewidth 14 -draw "line 360,250 440,330" -draw "line 440,250 360,330"
card stream_echo common "#2a3340" "#121820" \
  -fill none -stroke "#d7e3f0" -draw "circle 270,378 270,318" -stroke "#9fb0c4" -draw "circle 270,378 270,268" \
  -stroke "#6f8096" -draw "circle 270,378 270,218" -stroke "#4b596b" -draw "circle 270,378 270,168"
card stream_silent_chat common "#2f2f3a" "#15151c" \
  -fill "#e8e8f0" -stroke "#ffffff" -draw "roundrectangle 110,230 430,470 40,40" -draw "polygon 170,460 240,460 160,560" \
  -fill "#8a8aa0" -stroke none -draw "circle 200,350 200,368" -draw "circle 270,350 270,368" -draw "circle 340,350 340,368"
card stream_afk common "#1f2540" "#0c0f1e" \
  -fill "#f2e6a6" -stroke none -draw "circle 270,378 270,218" -fill "#161b33" -draw "circle 330,330 330,180" \
  -fill "#f2e6a6" -draw "circle 150,200 150,208" -draw "circle 410,560 410,568" -draw "circle 120,520 120,526"
card stream_ruble common "#3a3424" "#17140c" \
  -fill "#e0b84a" -stroke "#fff0b8" -draw "circle 270,378 270,228" \
  -fill none -stroke "#7a5a12" -strokewidth 14 -draw "line 245,300 245,460" -draw "arc 190,300 310,390 270,90" -draw "line 215,420 305,420"
card stream_raid rare "#1d2c4d" "#0b1222" \
  -fill "#5b9dff" -stroke "#cfe0ff" -draw "polygon 270,200 370,330 310,330 310,560 230,560 230,330 170,330" \
  -fill "#3b6fc4" -draw "polygon 140,360 190,420 160,420 160,540 120,540 120,420 90,420" -draw "polygon 400,360 450,420 420,420 420,540 380,540 380,420 350,420"
card stream_clip rare "#1a2440" "#0a0f1d" \
  -fill "#dfe8ff" -stroke "#ffffff" -draw "rectangle 130,260 410,500" -fill "#1a2440" -stroke none \
  -draw "rectangle 145,275 175,300" -draw "rectangle 145,460 175,485" -draw "rectangle 365,275 395,300" -draw "rectangle 365,460 395,485" \
  -fill "#5b9dff" -draw "polygon 240,320 240,440 330,380"
card stream_mod rare "#1b2a3f" "#0a111c" \
  -fill "#5b9dff" -stroke "#d6e6ff" -draw "polygon 270,190 410,240 400,400 270,560 140,400 130,240" \
  -fill none -stroke "#ffffff" -strokewidth 16 -draw "polyline 200,380 250,430 345,320"
card stream_hype epic "#2e1a45" "#12091d" \
  -fill "#c084fc" -stroke "#eed9ff" -draw "roundrectangle 110,300 330,470 16,16" -draw "rectangle 330,360 440,470" \
  -fill "#eed9ff" -draw "rectangle 140,330 200,390" -draw "rectangle 230,330 290,390" \
  -fill "#2e1a45" -draw "circle 160,500 160,535" -draw "circle 290,500 290,535" -draw "circle 400,500 400,535" \
  -fill none -stroke "#eed9ff" -strokewidth 8 -draw "bezier 380,350 360,290 420,260 390,200"
card stream_hot_mic epic "#33173d" "#14081a" \
  -fill "#c084fc" -stroke "#f1dcff" -draw "roundrectangle 215,190 325,400 55,55" \
  -fill none -draw "arc 180,300 360,460 0,180" -draw "line 270,460 270,540" -draw "line 210,545 330,545" \
  -stroke "#ff7a7a" -draw "circle 400,240 400,262"
card stream_streamer legendary "#3d3210" "#191404" \
  -fill "#ffd24a" -stroke "#fff3c4" -draw "polygon 130,470 150,280 220,380 270,230 320,380 390,280 410,470" \
  -draw "rectangle 130,480 410,530" -fill "#fff3c4" -stroke none -draw "circle 270,420 270,440"

mkdir -p "$out/stream_pack_back"
convert -size 540x756 "gradient:#2a2050-#120c26" \
  -fill none -stroke "#ffd24a" -strokewidth 18 -draw "roundrectangle 20,20 519,735 36,36" \
  -stroke "#8f7bd8" -strokewidth 6 \
  -draw "polygon 270,120 430,378 270,636 110,378" -draw "polygon 270,220 368,378 270,536 172,378" \
  -fill "#ffd24a" -stroke none -draw "circle 270,378 270,338" \
  -strip -depth 8 -type TrueColor -define png:color-type=2 "PNG24:$out/stream_pack_back/back.png"
