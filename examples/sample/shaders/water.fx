// A made-up effect file: the demo only needs some text with a .fx name.
float4 tint = float4(0.1, 0.3, 0.6, 1.0);
float4 shade(float2 uv : TEXCOORD0) : COLOR0 { return tint * (0.5 + 0.5 * uv.y); }
