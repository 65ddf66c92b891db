// Sends one log record and one span with the OpenTelemetry JavaScript SDK's
// OTLP gRPC exporters to the collector at argv[2], trusting the CA file
// argv[3]; exits 0 when both exports were flushed.
import { readFileSync } from 'node:fs';
import { credentials } from '@grpc/grpc-js';
import { OTLPLogExporter } from '@opentelemetry/exporter-logs-otlp-grpc';
import { OTLPTraceExporter } from '@opentelemetry/exporter-trace-otlp-grpc';
import { LoggerProvider, BatchLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { BasicTracerProvider, BatchSpanProcessor } from '@opentelemetry/sdk-trace-base';
import { resourceFromAttributes } from '@opentelemetry/resources';

const [url, caFile] = process.argv.slice(2);
const tls = () => credentials.createSsl(readFileSync(caFile));
const resource = resourceFromAttributes({ 'service.name': 'js-check', exam_id: '123' });

const logs = new LoggerProvider({
  resource,
  processors: [new BatchLogRecordProcessor({ exporter: new OTLPLogExporter({ url, credentials: tls() }) })],
});
logs.getLogger('js-scope').emit({ severityNumber: 9, severityText: 'INFO', body: 'from javascript', attributes: { n: 7 } });

const traces = new BasicTracerProvider({
  resource,
  spanProcessors: [new BatchSpanProcessor(new OTLPTraceExporter({ url, credentials: tls() }))],
});
const span = traces.getTracer('js-tracer').startSpan('js_span', { attributes: { step: 'one' } });
span.end();

await logs.shutdown();
await traces.shutdown();
