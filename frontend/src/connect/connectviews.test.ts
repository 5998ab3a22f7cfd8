import { describe, expect, it } from "vitest";
import { translateText } from "../core/translator";
import { stageText, type ProgressEvent } from "./connectviews";

describe("connection progress texts", () => {
  // A hop reached through a jump host is dialled from that host: the step
  // names the hop, never the marker the dialer reports in its place.
  it.each<[ProgressEvent, string, string]>([
    [{ stage: "connecting", target: "web:22", detail: "10.0.0.5:22" }, "TCP-Verbindung zu 10.0.0.5:22 aufbauen", "Open a TCP connection to 10.0.0.5:22"],
    [{ stage: "connecting", target: "db:2222", detail: "via jump host" }, "TCP-Verbindung zu db:2222 über Jump Host aufbauen", "Open a TCP connection to db:2222 through the jump host"],
    [{ stage: "tcp_connected", target: "db:2222", detail: "db:2222" }, "TCP-Verbindung zu db:2222 hergestellt", "TCP connection to db:2222 established"],
  ])("%j", (event, german, english) => {
    const text = stageText(event);
    expect([text, translateText(text, "en"), translateText(english, "de")]).toEqual([german, english, german]);
  });
});
