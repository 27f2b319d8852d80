"""Prints a Standard MIDI File as mido reads it, one line per item, for the
clip export tests to compare:
  format F tracks N
  track I
  meta TYPE VALUES...   (absolute tick first)
  msg TICK TYPE CHANNEL DATA...
mido is an independent parser: every byte must be accepted as written."""
import sys

import mido


def main():
    f = mido.MidiFile(sys.argv[1])
    print("format", f.type, "tracks", len(f.tracks), "division", f.ticks_per_beat)
    for index, track in enumerate(f.tracks):
        print("track", index)
        now = 0
        for msg in track:
            now += msg.time
            if msg.type == "track_name":
                print("meta", now, "name", msg.name)
            elif msg.type == "copyright":
                # Meta type 2, the file's notice.
                print("meta", now, "notice", msg.text)
            elif msg.type == "set_tempo":
                print("meta", now, "tempo", msg.tempo)
            elif msg.type == "time_signature":
                print("meta", now, "signature", msg.numerator, msg.denominator)
            elif msg.type == "end_of_track":
                print("meta", now, "end")
            elif msg.type in ("note_on", "note_off"):
                print("msg", now, msg.type, msg.channel, msg.note, msg.velocity)
            elif msg.type == "control_change":
                print("msg", now, "cc", msg.channel, msg.control, msg.value)
            elif msg.type == "pitchwheel":
                print("msg", now, "bend", msg.channel, msg.pitch + 8192)
            else:
                print("other", now, msg.type)


if __name__ == "__main__":
    main()
