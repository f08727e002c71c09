-- 节点每分钟QPS
create table if not exists `cluster_node_qps_per_minutes` (
    `node_id` int unsigned not null default 0 comment '节点ID',
    `qps` int unsigned not null default 0 comment '每秒请求数',
    `create_time` int unsigned not null default 0 comment '分钟时间',
    primary key (`node_id`, `create_time`),
    key `idx_chart` (`create_time`, `qps`, `node_id`)
) charset=utf8mb4 comment '节点QPS历史';

-- 节点每分钟回源耗时
create table if not exists `cluster_node_resource_time_per_minutes` (
    `node_id` int unsigned not null default 0 comment '节点ID',
    `resource_time` int unsigned not null default 0 comment '回源耗时（毫秒）',
    `create_time` int unsigned not null default 0 comment '分钟时间',
    primary key (`node_id`, `create_time`),
    key `idx_chart` (`create_time`, `resource_time`, `node_id`)
) charset=utf8mb4 comment '节点回源耗时历史';

-- 节点每分钟网站流量
create table if not exists `cluster_node_website_flow_per_minutes` (
    `node_id` int unsigned not null default 0 comment '节点ID',
    `upload` bigint unsigned not null default 0 comment '上行流量（字节）',
    `download` bigint unsigned not null default 0 comment '下行流量（字节）',
    `create_time` int unsigned not null default 0 comment '分钟时间',
    primary key (`node_id`, `create_time`),
    key `idx_chart` (`create_time`, `upload`, `download`, `node_id`)
) charset=utf8mb4 comment '节点网站流量历史';

-- 节点每分钟状态码统计
create table if not exists `cluster_node_errcode_per_minutes` (
    `node_id` int unsigned not null default 0 comment '节点ID',
    `err_40x` int unsigned not null default 0 comment '40x响应数',
    `err_499` int unsigned not null default 0 comment '499响应数',
    `err_500` int unsigned not null default 0 comment '500响应数',
    `err_502` int unsigned not null default 0 comment '502响应数',
    `err_503` int unsigned not null default 0 comment '503响应数',
    `err_504` int unsigned not null default 0 comment '504响应数',
    `total_request` int unsigned not null default 0 comment '总请求数',
    `create_time` int unsigned not null default 0 comment '分钟时间',
    primary key (`node_id`, `create_time`),
    key `idx_chart` (`create_time`, `err_40x`, `err_499`, `err_500`, `err_502`, `err_503`, `err_504`, `total_request`, `node_id`)
) charset=utf8mb4 comment '节点状态码历史';

-- 节点每分钟系统资源
create table if not exists `cluster_node_system_per_minutes` (
    `node_id` int unsigned not null default 0 comment '节点ID',
    `cpu` decimal(5,2) not null default 0 comment 'CPU使用率（百分比）',
    `mem` decimal(5,2) not null default 0 comment '内存使用率（百分比）',
    `upload` bigint unsigned not null default 0 comment '主机上行流量（字节）',
    `download` bigint unsigned not null default 0 comment '主机下行流量（字节）',
    `create_time` int unsigned not null default 0 comment '分钟时间',
    primary key (`node_id`, `create_time`),
    key `idx_chart` (`create_time`, `cpu`, `mem`, `upload`, `download`, `node_id`)
) charset=utf8mb4 comment '节点系统资源历史';

-- 节点每分钟磁盘
create table if not exists `cluster_node_disk_per_minutes` (
    `node_id` int unsigned not null default 0 comment '节点ID',
    `mountpoint` varchar(64) not null default '' comment '挂载点',
    `read` bigint unsigned not null default 0 comment '读取速率（字节）',
    `write` bigint unsigned not null default 0 comment '写入速率（字节）',
    `used` bigint unsigned not null default 0 comment '已用空间（字节）',
    `create_time` int unsigned not null default 0 comment '分钟时间',
    primary key (`node_id`, `mountpoint`, `create_time`),
    key `idx_chart` (`create_time`, `mountpoint`, `read`, `write`, `used`, `node_id`)
) charset=utf8mb4 comment '节点磁盘历史';
