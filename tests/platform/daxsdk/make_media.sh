#!/bin/sh
# Makes the media the SDK and media-peer tests play, with Debian's ffmpeg:
# 2.5 s each; clip.mp4 (H.264 320x240 + AAC, +faststart, title and artist
# tags), clip.webm (VP8 + Vorbis), tone.mp3, tone.wav (16-bit PCM).
set -e
out=$1
mkdir -p "$out"
ff="ffmpeg -nostdin -v error -y"
video="-f lavfi -i testsrc=size=320x240:rate=25:duration=2.5"
audio="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2.5"
$ff $video $audio -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -movflags +faststart \
    -metadata title=Clip -metadata artist=Band "$out/clip.mp4"
$ff $video $audio -c:v libvpx -b:v 200k -c:a libvorbis -shortest "$out/clip.webm"
$ff $audio -c:a libmp3lame -b:a 128k "$out/tone.mp3"
$ff $audio -c:a pcm_s16le "$out/tone.wav"
