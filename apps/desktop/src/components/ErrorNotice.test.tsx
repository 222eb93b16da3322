import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { ErrorNotice, InfoNotice } from "./ErrorNotice";
import { asVarnError, type VarnError } from "../lib/types";
import { button, click, mount } from "../testing/render";

const HOSTILE = "<img src=x onerror=alert(1)>";

const error = (extra: Partial<VarnError> = {}): VarnError => ({
  kind: "diskSpace",
  component: "backup",
  operation: "create backup",
  serverId: null,
  title: "Not enough disk space",
  explanation: "Free some space.",
  actions: [
    { label: "Free up disk space", remedy: "freeDiskSpace" },
    { label: "Show technical details", remedy: "showDetails" },
  ],
  technical: "write failed: ENOSPC",
  context: { available_bytes: "10", needed_bytes: "20" },
  ...extra,
});

describe("ErrorNotice", () => {
  it("folds its details open and shut and hands other remedies to its owner", async () => {
    const onRemedy = vi.fn();
    const mounted = await mount(<ErrorNotice error={error()} onRemedy={onRemedy} />);
    const c = mounted.container;
    expect(c.querySelector(".notice")?.getAttribute("role")).toBe("alert");
    expect(c.querySelector(".notice-details")).toBeNull();
    expect(c.querySelector(".notice-dismiss")).toBeNull();
    await click(button(c, "Show technical details"));
    const terms = [...c.querySelectorAll("dt")].map((t) => t.textContent);
    const values = [...c.querySelectorAll("dd")].map((t) => t.textContent);
    expect(terms).toEqual(["What VARN was doing", "available bytes", "needed bytes"]);
    expect(values).toEqual(["create backup (backup)", "10", "20"]);
    expect(c.querySelector("pre")?.textContent).toBe("write failed: ENOSPC");
    await click(button(c, "Hide technical details"));
    expect(c.querySelector(".notice-details")).toBeNull();
    await click(button(c, "Free up disk space"));
    expect(onRemedy).toHaveBeenCalledWith("freeDiskSpace");
    expect(onRemedy).toHaveBeenCalledTimes(1);
  });

  it("offers only the remedies its owner acts on, and none without an owner", async () => {
    const record = error({
      actions: [
        { label: "Try again", remedy: "retry" },
        { label: "Open server folder", remedy: "openServerFolder" },
        { label: "Show technical details", remedy: "showDetails" },
      ],
    });
    const labels = (c: HTMLElement) => [...c.querySelectorAll(".notice-actions button")].map((b) => b.textContent);
    const offering = await mount(<ErrorNotice error={record} onRemedy={() => undefined} offers={(r) => r === "retry"} />);
    expect(labels(offering.container)).toEqual(["Try again", "Show technical details"]);
    offering.unmount();
    const bare = await mount(<ErrorNotice error={record} />);
    expect(labels(bare.container)).toEqual(["Show technical details"]);
  });

  it("scrolls each new record into view", async () => {
    const scrolled: Element[] = [];
    const real = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    try {
      const mounted = await mount(<ErrorNotice error={error()} />);
      const box = mounted.container.querySelector(".notice");
      expect(scrolled).toEqual([box]);
      await act(async () => mounted.root.render(<ErrorNotice error={error({ title: "Another" })} />));
      expect(scrolled).toEqual([box, box]);
    } finally {
      Element.prototype.scrollIntoView = real;
    }
  });

  it("shows no paragraph, no button row and no details when the record offers none", async () => {
    const mounted = await mount(<ErrorNotice error={error({ explanation: "", actions: [] })} onDismiss={() => undefined} />);
    const c = mounted.container;
    expect(c.querySelector("p")).toBeNull();
    expect(c.querySelector(".notice-actions")).toBeNull();
    const dismiss = c.querySelector(".notice-dismiss");
    expect(dismiss?.getAttribute("aria-label")).toBe("Dismiss");
    expect(dismiss?.getAttribute("title")).toBe("Dismiss");
  });

  it("renders hostile text from the back end as text only", async () => {
    const hostile = error({
      title: HOSTILE,
      explanation: HOSTILE,
      actions: [{ label: HOSTILE, remedy: "retry" }, { label: "Show technical details", remedy: "showDetails" }],
      technical: HOSTILE,
      context: { path: HOSTILE },
      operation: HOSTILE,
    });
    const mounted = await mount(<ErrorNotice error={hostile} />);
    await click(button(mounted.container, "Show technical details"));
    expect(mounted.container.querySelector("img")).toBeNull();
    expect(mounted.container.textContent?.split(HOSTILE).length).toBeGreaterThan(5);
  });

  it("shows a plain-text rejection as the internal error with the text in its details", async () => {
    const mounted = await mount(<ErrorNotice error={asVarnError("Command nope not found")} />);
    await click(button(mounted.container, "Show technical details"));
    expect(mounted.container.querySelector("dd")?.textContent).toBe("unknown (app)");
    expect(mounted.container.querySelector("pre")?.textContent).toBe("Command nope not found");
  });
});

describe("InfoNotice", () => {
  it("defaults to the info tone and has no dismiss button without onDismiss", async () => {
    const mounted = await mount(<InfoNotice title="Hello">body</InfoNotice>);
    const box = mounted.container.querySelector(".notice");
    expect(box?.getAttribute("data-tone")).toBe("info");
    expect(box?.getAttribute("role")).toBeNull();
    expect(mounted.container.querySelector(".notice-dismiss")).toBeNull();
  });
});
