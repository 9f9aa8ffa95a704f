import React from "react";
import { AbsoluteFill, Img, Sequence, interpolate, useCurrentFrame, useVideoConfig } from "remotion";

const h = React.createElement;
const clamp = { extrapolateLeft: "clamp", extrapolateRight: "clamp" };

// A scene's seconds: missing, not a number or 0 mean 5.
const sceneSeconds = (scene) => {
  const s = Number(scene && scene.sec);
  return Number.isNaN(s) || s === 0 ? 5 : s;
};

// A scene's frames, at least one; halves round up.
export const sceneFrames = (scene, fps) => Math.max(1, Math.floor(sceneSeconds(scene) * fps + 0.5));

const Scene = ({ scene, frames }) => {
  const frame = useCurrentFrame();
  const { width } = useVideoConfig();
  const image = (scene && scene.image) || "";
  const text = (scene && scene.text) || "";
  const scale = interpolate(frame, [0, Math.max(1, frames)], [1.06, 1.16], clamp);
  const fade = interpolate(frame, [0, 12], [0, 1], clamp);
  const picture = image
    ? h(
        AbsoluteFill,
        { style: { transform: `scale(${scale})` } },
        h(Img, { src: image, style: { width: "100%", height: "100%", objectFit: "cover" } }),
      )
    : h(AbsoluteFill, { style: { background: "linear-gradient(135deg, #1f4e79, #0d1117)" } });
  const shade = h(AbsoluteFill, {
    style: { background: "linear-gradient(to top, rgba(0,0,0,0.85) 0%, rgba(0,0,0,0.2) 52%, rgba(0,0,0,0) 100%)" },
  });
  const caption = h(
    AbsoluteFill,
    { style: { justifyContent: "flex-end", padding: `0 ${width * 0.08}px ${width * 0.11}px` } },
    h(
      "div",
      {
        style: {
          color: "white",
          fontFamily: "Inter, Helvetica, Arial, sans-serif",
          fontWeight: 800,
          fontSize: Math.round(width * 0.061),
          lineHeight: 1.18,
          letterSpacing: "-0.01em",
          textShadow: "0 2px 22px rgba(0,0,0,0.65)",
          opacity: fade,
          transform: `translateY(${(1 - fade) * 32}px)`,
        },
      },
      text,
    ),
  );
  return h(AbsoluteFill, { style: { backgroundColor: "#0d1117" } }, picture, shade, caption);
};

export const VideoComp = ({ scenes }) => {
  const { fps } = useVideoConfig();
  const list = Array.isArray(scenes) ? scenes : [];
  let from = 0;
  return h(
    AbsoluteFill,
    { style: { backgroundColor: "black" } },
    list.map((scene, i) => {
      const frames = sceneFrames(scene, fps);
      const start = from;
      from += frames;
      return h(Sequence, { key: i, from: start, durationInFrames: frames }, h(Scene, { scene, frames }));
    }),
  );
};
